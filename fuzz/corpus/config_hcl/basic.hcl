"vantorel/service/quorvex/kafka/addr" = "h"
port = 9092
flag = true
service "q" {
  w = [1, {a = "}"}]
}
/* c */ a = <<EOF
x
EOF
b = <<-EOT
   y
   EOT
