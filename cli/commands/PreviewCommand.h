// `ovalith preview`: the effect on one layer in a browser, as a host's viewer and effect
// controls panel show it. Serves the page on 127.0.0.1 until Ctrl-C (SIGINT) or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace ovalith {

struct PreviewOptions {
  std::string in;                  // image file; empty: the built-in test chart
  std::string size = "1920x1080";  // the chart's size when there is no IN
  std::vector<std::string> sets;   // KEY=VALUE, after the preset
  std::string preset;
  std::string par = "1/1";
  std::string host;   // "", "ae", "premiere"
  std::string depth;  // "", "8", "16", "32f"
  int port = 0;       // 0: any free port
  unsigned threads = 0;
  std::string module;
};

// Prints the address to open and serves until stopped; returns the exit code. Throws
// UsageError or RunError (cli/files/Errors.h) for what keeps it from starting.
int RunPreview(const PreviewOptions& o);
void AddPreviewCommand(CLI::App& app);

}  // namespace ovalith
