// `ovalith preview`: the effect on one layer in a browser, as a host's viewer and effect
// controls panel show it. Serves the page on 127.0.0.1 until Ctrl-C (SIGINT) or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/commands/Options.h"
#include "cli/preview/PreviewSession.h"

namespace ovalith {

struct PreviewOptions {
  ValueOptions values;             // --set, --preset, --par, --module, as every command reads them
  std::string in;                  // image, clip or sequence; empty: the built-in test chart
  std::string frames;              // a sequence's FIRST-LAST
  std::string size = "1920x1080";  // the chart's size when there is no IN
  std::string host;                // "", "ae", "premiere"
  std::string depth;               // "", "8", "16", "32f"
  int port = 0;                    // 0: any free port
  unsigned threads = 0;
};

// The layer to preview: IN read at the depth chosen for it (or the chart at --size), with the
// host, depth and pixel aspect as a render of it would take them. A clip or a sequence comes
// with its frames, IMAGE being the first.
PreviewSource PreviewSourceOf(const PreviewOptions& o);

// Prints the address to open and serves until stopped; returns the exit code. Throws
// UsageError or RunError (cli/files/Errors.h) for what keeps it from starting.
int RunPreview(const PreviewOptions& o);
void AddPreviewCommand(CLI::App& app);

}  // namespace ovalith
