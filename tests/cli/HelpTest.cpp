// Every subcommand's --help names each option once: options added by shared helpers (values,
// colour, video) must not add one that the command already has.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Support.h"

namespace clitest {
namespace {

TEST_F(CliTest, EveryOptionIsListedOnce) {
  const std::vector<std::vector<std::string>> commands = {
      {"info"},  {"render"},  {"overlay"}, {"drag"},           {"mask"},          {"demo"},
      {"bench"}, {"preview"}, {"track"},   {"farm", "submit"}, {"farm", "status"}};
  for (std::vector<std::string> command : commands) {
    SCOPED_TRACE(command.back());
    command.push_back("--help");
    const Result r = Ovalith(command);
    ASSERT_EQ(r.code, 0) << Describe(r);
    // Option lines start with two spaces and the option's names: "  -s,--set KEY=VALUE ...".
    std::map<std::string, int> seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      size_t at = 2;
      if (line.compare(0, 3, "  -") != 0) continue;
      if (line.compare(2, 2, "--") != 0 && line.size() > 5 && line[4] == ',') at = 5;
      if (line.compare(at, 2, "--") != 0) continue;
      const size_t end = line.find_first_of(" ,", at);
      ++seen[line.substr(at, end == std::string::npos ? std::string::npos : end - at)];
    }
    EXPECT_GT(seen.size(), 1u) << r.out;
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace clitest
