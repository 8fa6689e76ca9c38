/*
 * Pins down what each configuration format parser returns for small texts: a flat map of keys to
 * value text, or an error. Most cases are table rows run through one helper that compares whole
 * maps, so a key wrongly kept from a nested section fails just like a missing one. Where a library
 * words the error, the tests check only that parsing fails, or how the message starts.
 */
#include "config/file_formats.h"

#include <gtest/gtest.h>

namespace quorvex::config {
namespace {

// A row with no err and an empty want, such as a text of comments only, demands success with no
// keys.
struct Case {
  const char* name;
  std::string text;
  Values want;           // when err is empty
  std::string err = {};  // expected error text, word for word
};

// A failed ASSERT returns from this function and skips the remaining rows, while a failed EXPECT
// lets them run. The trace names the row in the failure output.
void check(ParseResult (*parse)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrorText(got.error()), c.err);
      continue;
    }
    // Must stop here on failure, because dereferencing an expected that holds an error is
    // undefined.
    ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

// Two backslashes at a line end are one escaped backslash, so the next line starts a new key. A
// surrogate pair joins into one four-byte UTF-8 character, a lone surrogate becomes U+FFFD, and an
// unknown escape such as \q just loses its backslash. Blank lines count towards the line number in
// errors.
TEST(PropertiesFile, Parse) {
  check(
      ParseProperties,
      {
          {"separators",
           "a=1\nb = 2\nc:3\nd 4\ne\t=\t5\n",
           {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
          {"comments and blanks", "# x\n! y\n   # z\n\n \t\n", {}},
          {"full key with a colon in the value",
           "vantorel/service/quorvex/kafka/addr=broker:9092",
           {{"vantorel/service/quorvex/kafka/addr", "broker:9092"}}},
          {"value keeps trailing blanks", "a =  x  ", {{"a", "x  "}}},
          {"key alone", "lonely\n", {{"lonely", ""}}},
          {"line ends", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
          {"continuation drops leading blanks",
           "k = one \\\n    two \\\n  three\nn=1",
           {{"k", "one two three"}, {"n", "1"}}},
          {"even backslashes do not continue", "k = a\\\\\nn = b", {{"k", "a\\"}, {"n", "b"}}},
          {"backslash at the very end", "k = a\\", {{"k", "a"}}},
          {"comment lines do not continue", "# c \\\nk=v", {{"k", "v"}}},
          {"escapes", "k\\ x\\=y\\:z = \\t\\n\\u00e9\\uD83D\\uDE00\\q", {{"k x=y:z", "\t\n\xC3\xA9\xF0\x9F\x98\x80q"}}},
          {"lone surrogate", "k=\\uD800x", {{"k", "\xEF\xBF\xBDx"}}},
          {"last one wins", "k=1\nk=2", {{"k", "2"}}},
          {"malformed unicode escape", "a=1\n\nk=\\u12G4", {}, "line 3: malformed \\uxxxx escape"},
          {"short unicode escape", "k=\\u12", {}, "line 1: malformed \\uxxxx escape"},
      });
}

// A # starts a comment only after a blank, and "exported" must not lose its first letters to the
// export prefix. The unknown escape \x keeps its backslash, unlike in properties files. An
// unterminated quote is reported at the line that opened it, and newlines inside quotes still
// advance the line count.
TEST(DotenvFile, Parse) {
  check(ParseDotenv,
        {
            {"plain, export and blanks",
             "A=1\nexport B=2\n  C = 3  \nexported=4\n",
             {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"exported", "4"}}},
            {"comments", "# c\nA=x # comment\nB=x#not-a-comment\n", {{"A", "x"}, {"B", "x#not-a-comment"}}},
            {"empty value", "A=\nB=  ", {{"A", ""}, {"B", ""}}},
            {"full key", "vantorel/service/quorvex/kafka/addr=h:1", {{"vantorel/service/quorvex/kafka/addr", "h:1"}}},
            {"double quotes with escapes", R"(A="a\nb \"q\" \\ \$ \x #no" # tail)", {{"A", "a\nb \"q\" \\ $ \\x #no"}}},
            {"single quotes are literal", R"(A='a\nb "c"')", {{"A", R"(a\nb "c")"}}},
            {"quoted value over lines",
             "A=\"line1\nline2\"\nB='x\ny'\nC=3",
             {{"A", "line1\nline2"}, {"B", "x\ny"}, {"C", "3"}}},
            {"CRLF", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
            {"no equals sign", "A=1\nJUSTAKEY", {}, "line 2: expected KEY=VALUE"},
            {"empty key", "=v", {}, "line 1: invalid key"},
            {"blank in key", "A B=1", {}, "line 1: invalid key"},
            {"unterminated quote", "A=1\nB=\"open\nstill", {}, "line 2: unterminated quoted value"},
            {"text after quote", "A=1\nB=\"x\" y", {}, "line 2: unexpected text after quoted value"},
            {"line count after a quoted value over lines", "A=\"a\nb\"\nC", {}, "line 3: expected KEY=VALUE"},
        });
}

// Numbers keep their written form, so 0x1F stays as it is. Brackets inside strings and comments
// must not close a nested value, or the keys after it would be misread. The indented heredoc loses
// four blanks per line, leaving two before y. An unterminated list is reported where the text
// ends, an unterminated heredoc where it opens.
TEST(HCLFile, Parse) {
  check(
      ParseHCL,
      {
          {"scalars",
           "\"vantorel/service/quorvex/kafka/addr\" = \"h\"\nname = \"x\"\nport = 9092\nratio = -1.5e+3\nflag = true\n"
           "hex = 0x1F",
           {{"vantorel/service/quorvex/kafka/addr", "h"},
            {"name", "x"},
            {"port", "9092"},
            {"ratio", "-1.5e+3"},
            {"flag", "true"},
            {"hex", "0x1F"}}},
          {"nested values are stepped over",
           "service \"quorvex\" {\n  workers = 8\n}\nlist = [1, [2], \"]\"]\nobj = { a = \"}\" # }\n}\n"
           "plain { x = 1 }\nafter = \"y\"",
           {{"after", "y"}}},
          {"comments",
           "# c\n// c\n/* multi\nline */ a = \"1\" // trailing\nb = 2 # trailing",
           {{"a", "1"}, {"b", "2"}}},
          {"heredoc", "a = <<EOF\nx\n  y\nEOF\nb = 1", {{"a", "x\n  y\n"}, {"b", "1"}}},
          {"indented heredoc", "a = <<-EOT\n    x\n      y\n    EOT\n", {{"a", "x\n  y\n"}}},
          {"string escapes", R"(a = "t\tq\"\u00e9\\")", {{"a", "t\tq\"\xC3\xA9\\"}}},
          {"commas and one line", "a = 1, b = \"2\"", {{"a", "1"}, {"b", "2"}}},
          {"missing value", "a = ", {}, "line 1: expected a value"},
          {"unterminated string", "a = \"x\nb = 1", {}, "line 1: unterminated string"},
          {"unknown word", "a = 1\n\nb = zz", {}, "line 3: unknown value \"zz\""},
          {"key without value or block", "a \"b\"", {}, "line 1: expected '=' or a block after the key"},
          {"not a key", "= 1", {}, "line 1: expected a key"},
          {"unterminated list", "x = [1,\n 2", {}, "line 2: unterminated list or block"},
          {"mismatched brackets", "x = [1}", {}, "line 1: unexpected '}'"},
          {"unterminated comment", "a = 1\n/* open", {}, "line 2: unterminated comment"},
          {"unterminated heredoc", "a = <<EOF\nx", {}, "line 1: unterminated heredoc"},
          {"bad escape", R"(a = "\q")", {}, "line 1: unknown escape \\q"},
      });
}

// The value of u is the largest 64-bit unsigned number, which a detour through double would round.
TEST(JSONFile, Parse) {
  check(ParseJSON,
        {
            {"scalars become text",
             R"({"s":"x","i":8,"u":18446744073709551615,"f":8.0,"g":1.5,"b":true,"n":null,"o":{"a":1},"l":[1]})",
             {{"s", "x"}, {"i", "8"}, {"u", "18446744073709551615"}, {"f", "8"}, {"g", "1.5"}, {"b", "true"}}},
        });
  // The first two are valid JSON but fail the check for a top-level object; the others are syntax
  // errors.
  for (const char* bad : {"[1]", "\"x\"", "{", "", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJSON(bad).has_value());
  }
}

// A dotted key creates a table at the top level, so it is dropped just like [table] and the array.
TEST(TOMLFile, Parse) {
  check(ParseTOML,
        {
            {"scalars become text",
             "\"vantorel/x\" = \"v\"\ni = 8\nf = 1.5\nw = 2.0\nb = false\nd = 1979-05-27\ndotted.key = 1\narr = [1]\n"
             "[table]\nk = 1\n",
             {{"vantorel/x", "v"}, {"i", "8"}, {"f", "1.5"}, {"w", "2"}, {"b", "false"}, {"d", "1979-05-27"}}},
        });
  auto bad = ParseTOML("a = 1\nb = ");
  ASSERT_FALSE(bad.has_value());
  // Finding the prefix at position 0 is a starts-with test; the rest of the message is the
  // library's wording.
  EXPECT_EQ(ErrorText(bad.error()).rfind("line 2", 0), 0u) << ErrorText(bad.error());
}

// Scalars are not interpreted: 0x10 and yes stay text, and ToBool would later read yes as false.
// Both an absent value and ~ are null, so n and n2 set nothing.
TEST(YAMLFile, Parse) {
  check(ParseYAML, {
                       {"scalars keep their text",
                        "a: x\nb: 8\nc: 0x10\nd: yes\nn:\nn2: ~\nlist: [1]\nvantorel:\n  service: {x: 1}\n",
                        {{"a", "x"}, {"b", "8"}, {"c", "0x10"}, {"d", "yes"}}},
                       {"empty document", "", {}},
                       {"comment only", "# nothing\n", {}},
                   });
  // The first two load as YAML but are not mappings; the other two are malformed.
  for (const char* bad : {"- 1\n- 2", "just text", "a: [1\n", "a: b: c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseYAML(bad).has_value());
  }
}

// Both a continuation and a repeated key reach the handler under the same name. Only the leading
// blank seen by the reader tells them apart, so one appends after a newline and the other
// overwrites.
TEST(INIFile, Parse) {
  check(ParseINI, {
                      {"default section only",
                       "a = 1\nvantorel/service/quorvex/kafka/addr = h:1\n; c\n# c\n[section]\nb = 2\n",
                       {{"a", "1"}, {"vantorel/service/quorvex/kafka/addr", "h:1"}}},
                      {"indented line continues a value", "a = 1\n  2\nb = 3", {{"a", "1\n2"}, {"b", "3"}}},
                      {"repeated key: last wins", "a = 1\na = 2", {{"a", "2"}}},
                      {"not an assignment", "a = 1\nnonsense\n", {}, "line 2: expected [section] or name = value"},
                  });
  // inih reads through a fixed buffer; a longer line must fail, not be split
  // into a made-up key from its tail.
  auto got = ParseINI("a = 1\nb = " + std::string(5000, 'x') + "\nc = 3\n");
  ASSERT_FALSE(got.has_value());
  // The number of bytes is left out of the comparison because it follows from the buffer size inih
  // passes to the reader.
  EXPECT_EQ(ErrorText(got.error()).rfind("line 2: longer than", 0), 0u) << ErrorText(got.error());
}

}  // namespace
}  // namespace quorvex::config
