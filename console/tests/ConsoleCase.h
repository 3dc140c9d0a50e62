// One run of tarnConsole in a fresh working folder, with its expected output.
// In args and output, "@" stands for the store folder of the run (a unique
// absolute path inside the working folder).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleProcess.h"

namespace tarn_test {

struct ConsoleCase {
  using After = std::function<void(const std::string &, const std::string &)>;
  ConsoleCase(std::string name, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> files, std::string output,
              int status = 0, std::string tz = "UTC", After after = {})
      : name(std::move(name)),
        args(std::move(args)),
        files(std::move(files)),
        output(std::move(output)),
        status(status),
        tz(std::move(tz)),
        after(std::move(after)) {}

  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> files;  // made in the working folder
  std::string output;
  int status;
  std::string tz;
  // Further checks once the run is over: working folder, store folder.
  After after;
};

inline std::ostream &operator<<(std::ostream &os, const ConsoleCase &c) {
  return os << c.name;
}

inline std::string expand(const std::string &text, const std::string &store) {
  std::string r;
  for (char c : text) {
    if (c == '@') {
      r += store;
    } else {
      r += c;
    }
  }
  return r;
}

inline void runCase(const ConsoleCase &c) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  for (const auto &file : c.files) writeFile(cwd / file.first, file.second);
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(expand(a, store));

  const ConsoleResult r = runConsole(args, cwd.path(), c.tz);
  EXPECT_EQ(r.out, expand(c.output, store));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  if (c.after) c.after(cwd.path(), store);
}

inline std::string caseName(const testing::TestParamInfo<ConsoleCase> &info) {
  return info.param.name;
}

}  // namespace tarn_test
