// Fuzzes the command-line parser with the program's own switches: the input is
// an argument vector with words separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/ostralink/cmdflags.h"
#include "internal/config/flagset.h"
#include "internal/config/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  ostra::config::FlagSet fs(ostra::config::FlagSet::OnError::kContinue);
  ostra::config::Values values;
  fs.BoolVar(&values.arc, "arc", false, "");
  fs.StringVar(&values.relay, "relay", "", "");
  fs.StringVar(&values.host, "host", "", "");
  fs.Int64Var(&values.keepalive, "keepalive", 10, "");
  fs.Int64Var(&values.temp_insecure_seconds, "tempInsecureSeconds", 0, "");
  fs.BoolVar(&values.tcp, "tcp", false, "");
  std::string sink;
  fs.SetOutput([&](std::string_view t) { sink += t; });
  fs.SetUsage([&] { sink += ostra::cmd::HelpText(); });
  ostra::Error err = fs.Parse(words);
  // Whatever was parsed, the leftover words are a suffix of the input.
  const auto& rest = fs.Args();
  if (rest.size() > words.size()) __builtin_trap();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[rest.size() - 1 - i] != words[words.size() - 1 - i]) __builtin_trap();
  }
  if (err && sink.empty()) __builtin_trap();  // every failure says why
  return 0;
}
