// Runs the real quorvex-parse binary on records in temporary files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The expected outputs show which parts matter: 42 becomes account_id and the text after the last
// backquote becomes check_uuid.
const std::string kCheck = "a`b`c_42_d::e`0b8f54c6";

// What one run of the binary left behind. A status of -1 means that it did not exit by itself, for
// example because a signal ended it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;

  // Parses standard output line by line. A line that is not JSON makes json::parse throw, which
  // fails the test.
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

class QuorvexParse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("quorvex-parse-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes in binary mode, so NUL bytes and line feeds arrive unchanged. The names stdin, stdout
  // and stderr are taken by run, which overwrites them.
  std::string file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // A file that cannot be opened reads as an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs the binary with args, stdin from the given text, the topic variable
  // set, and waits for it to end.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::string in = file("stdin", input);
    // The output goes to files rather than pipes: the parent waits before it reads, and a child
    // filling a pipe would then block for ever.
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::vector<char*> argv{const_cast<char*>(QUORVEX_PARSE_BIN)};
    // These pointers refer to the strings in args, which is the function's own copy and so lives
    // until execv has used them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // From here to _exit only the child runs. It puts the three files in place of descriptors 0
      // to 2, and status 127 tells that execv failed.
      int fin = ::open(in.c_str(), O_RDONLY);
      int fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fin, 0);
      ::dup2(fout, 1);
      ::dup2(ferr, 2);
      ::setenv("VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC", "from-env", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome r;
    int status = 0;
    // The child must have ended before its output files are read, or they could be incomplete.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path dir_;
};

TEST_F(QuorvexParse, WritesExportRecordsAndDropsPerRecord) {
  std::string input = "M\t1700000000\t" + kCheck + "\tcpu|ST[host:a]\tn\t1.5\n" +
                      "H1\tignored\n" +
                      "\n" +  // empty records are skipped
                      "B2\tx\t1700000001\t" + kCheck + "\t\t\t\t\tEhAKA2NwdRBuGQAAAAAAAPg/\n" +
                      "M\t1700000002\t" + kCheck + "\tmem|MT{__kestrava:dev}\ts\ttext";  // no final line feed
  Outcome r = run({}, input);
  // Two of the records are dropped, yet the status is 0, because a drop without an error is no
  // failure.
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared byte for byte rather than as parsed JSON, which also fixes the order of the members
  // and the escaping. The value is JSON text inside a JSON string, hence the escaped quotes.
  EXPECT_EQ(r.out,
            R"({"topic":"from-env","key":"0b8f54c6`cpu|ST[host:a]","value":"{\"account_id\":42,)"
            R"(\"check_uuid\":\"0b8f54c6\",\"metric\":\"cpu\",\"stream_tags\":[[\"host\",\"a\"]],)"
            R"(\"timestamp\":\"1700000000\",\"value\":1.5}"})"
            "\n"
            R"({"dropped":1})"
            "\n"
            R"({"topic":"from-env","key":"0b8f54c6`cpu","value":"{\"account_id\":42,)"
            R"(\"check_uuid\":\"0b8f54c6\",\"metric\":\"cpu\",\"timestamp\":\"1700000001\",\"value\":1.5}"})"
            "\n"
            R"({"dropped":1})"
            "\n");
}

TEST_F(QuorvexParse, ValuesWritesOnlyTheExportJsonAndReportsDropsOnStandardError) {
  // The bad record stands between two good ones, to show that the values before and after it still
  // come out with nothing between them.
  Outcome r = run({"--values"}, "M\t1\t" + kCheck + "\tcpu\tn\t2\nX\tbad\nM\t2\t" + kCheck + "\tnet|ST[k:<v>]\tn\t3\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","timestamp":"1","value":2})"
            "\n"
            R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"net","stream_tags":[["k","\u003cv\u003e"]],"timestamp":"2","value":3})"
            "\n");
  // Only the start of the error line is checked here; the next test looks at the error's members.
  EXPECT_NE(r.err.find(R"({"dropped":1,"error":{"code":"InvalidValue")"), std::string::npos) << r.err;
}

TEST_F(QuorvexParse, AFailedRecordReportsItsErrorAndTheExitStatus) {
  Outcome r = run({}, "X\tbad\nM\t1\t" + kCheck + "\tcpu\tn\t2\n");
  EXPECT_EQ(r.status, 1);
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["dropped"], 1);
  EXPECT_EQ(lines[0]["error"]["code"], "InvalidValue");
  EXPECT_EQ(lines[0]["error"]["status"], 400);
  // Both sides hold a real tab here, since parsing the line has already undone the JSON escape.
  EXPECT_EQ(lines[0]["error"]["message"], "unknown metric data record type: X\tbad");
  EXPECT_EQ(lines[1]["topic"], "from-env");  // later records still go through
}

TEST_F(QuorvexParse, ReadsNamedFilesAndNulSeparatedRecords) {
  // A quoted tag value with a line feed in it: one record only with -0.
  std::string withNewline = "M\t1\t" + kCheck + "\tcpu|ST[k:\"a\nb\"]\tn\t1";
  // The NUL bytes are added as one-character strings, because a "\0" literal would be taken as an
  // empty C string and add nothing.
  std::string one = file("one", withNewline + std::string(1, '\0') + "H1" + std::string(1, '\0'));
  // This file has no separator at its end, so its only record is handled when the file ends.
  std::string two = file("two", "M\t2\t" + kCheck + "\tmem|MT{__kestrava:m}\tl\t3");
  Outcome r = run({"-0", one, two});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = r.Lines();
  // One export line and one drop from the first file, then one export line from the second: the
  // files are read in the order given.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  json first = json::parse(lines[0]["value"].get<std::string>());
  EXPECT_EQ(first["stream_tags"], json::parse(R"([["k","a\nb"]])"));
  EXPECT_EQ(lines[1], json::parse(R"({"dropped":1})"));
  EXPECT_EQ(lines[2]["topic"], "m");

  // Without -0 the same file splits at the line feed, and both halves fail.
  EXPECT_EQ(run({one}).status, 1);
}

TEST_F(QuorvexParse, CommandLineProblems) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quorvex-parse [-0] [--values] [FILE...]"), std::string::npos);

  Outcome bad = run({"-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option -x"), std::string::npos);

  std::string good = file("good", "H1\n");
  // The absent file comes first, to show that failing to open it does not stop the run.
  Outcome missing = run({(dir_ / "absent").string(), good});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("absent: No such file or directory"), std::string::npos);
  EXPECT_EQ(missing.out, "{\"dropped\":1}\n");  // the readable file is still read
}

// One short record naming many stream tags with empty texts, the longest
// account id and number form: its JSON once ran past the room reserved for it
// and aborted the program (or corrupted the heap). Every record comes out whole,
// in both output modes.
TEST_F(QuorvexParse, ManyEmptyTagsComeOutWhole) {
  // The sizes run from a single tag to 3000, with several close together in between.
  const std::size_t counts[] = {1, 8, 17, 19, 23, 64, 3000};
  std::string input;
  std::string values;
  for (std::size_t k : counts) {
    std::string name = "|ST[";
    std::string tags;
    for (std::size_t i = 0; i < k; i++) {
      // For k = 2 the name is "|ST[:,:]" and the expected tags are two pairs of empty strings.
      name += i ? ",:" : ":";
      tags += i ? R"(,["",""])" : R"(["",""])";
    }
    name += "]";
    // The account id 2147483648 comes out as -2147483648 (11 characters) and -inf as the lowest
    // double (24 characters), while the other texts stay empty. Little of the output's length is
    // therefore visible in the input's.
    input += "M\t\ta`b`c_2147483648_d::e`\t" + name + "\tn\t-inf\n";
    values += R"({"account_id":-2147483648,"check_uuid":"","metric":"","stream_tags":[)" + tags +
              R"(],"timestamp":"","value":-1.7976931348623157e+308})" + "\n";
  }
  Outcome v = run({"--values"}, input);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, values);

  Outcome r = run({}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> lines = r.Lines();
  // Must hold before the loop below, which pairs each output line with the expected line at the
  // same position.
  ASSERT_EQ(lines.size(), std::size(counts)) << r.err;
  std::istringstream want(values);
  for (const json& line : lines) {
    std::string value;
    std::getline(want, value);
    // Parsing the line undoes the outer string escaping, so the value must equal the text that
    // --values printed.
    EXPECT_EQ(line["value"], value);
  }
}

}  // namespace
