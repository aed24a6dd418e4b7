// ovalith: runs the Ovalith effect module on images and clips through the headless host, draws its
// on-screen controls, replays drags of its handles and writes the window as a matte. Exit codes
// (cli/files/Errors.h): 0 success, 1 a file or the render failed, 2 the command line is wrong;
// 128 + the signal after SIGINT, SIGTERM, SIGHUP, SIGQUIT or a closed pipe
// (cli/files/Interrupt.h). Messages go to stderr.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cli/commands/BenchCommand.h"
#include "cli/commands/Commands.h"
#include "cli/commands/PreviewCommand.h"
#include "cli/files/Errors.h"
#include "cli/files/Interrupt.h"
#include "cli/image/Images.h"

#if defined(__SANITIZE_THREAD__)
// OpenImageIO's thread pool and FFmpeg's codec threads and reference-counted frame buffers
// synchronise through code not built with ThreadSanitizer (atomics), which then reports their
// operations as races. Ours are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libOpenImageIO_Util.so\nrace:libOpenImageIO_Util.so\n"
         "called_from_lib:libavcodec.so\nrace:libavcodec.so\nrace:libavutil.so\n"
         "deadlock:libavutil.so\nmutex:libavutil.so\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 keeps one allocation it makes in x265_encoder_open (1168 bytes) after the encoder
// is closed. Its frames carry no frame pointers, so the leak is known by the library's name;
// the leak checker still reports ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

using namespace ovalith;

namespace {

int Run(int argc, char** argv) {
  CLI::App app{
      "ovalith: the Ovalith window-shading effect on images and video clips, through a headless "
      "host.\n"
      "Run 'ovalith COMMAND --help' for the options of a command.",
      "ovalith"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText, "Print the command's and the module's versions");
  app.footer(
      "Examples:\n"
      "  ovalith demo\n"
      "  ovalith info\n"
      "  ovalith render in.png out.png --preset presets/vignette.json --set feather=300\n"
      "Exit codes: 0 success, 1 a file or the render failed, 2 the command line is wrong.");

  AddInfoCommand(app);
  AddRenderCommand(app);
  AddOverlayCommand(app);
  AddDragCommand(app);
  AddMaskCommand(app);
  AddDemoCommand(app);
  AddBenchCommand(app);
  AddPreviewCommand(app);
  AddFarmCommand(app);
  AddTrackCommand(app);

  // Each command runs from the parse, so its errors come out of it too.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::vector<std::string> why = ExplainRefusal(app, {argv + 1, argv + argc});
    for (const std::string& line : why) std::cerr << "ovalith: " << line << "\n";
    if (!why.empty()) return kExitUsage;
    std::cerr << "ovalith: " << e.what() << "\n";
    std::string cmd = "ovalith";
    for (const CLI::App* sub : app.get_subcommands()) cmd += " " + sub->get_name();
    std::cerr << "Run '" << cmd << " --help' for the options.\n";
    return kExitUsage;
  } catch (const UsageError& e) {
    std::cerr << "ovalith: " << e.what() << "\n";
    return kExitUsage;
  } catch (const RunError& e) {
    std::cerr << "ovalith: " << e.what() << "\n";
    return kExitRunError;
  } catch (const std::bad_alloc&) {
    std::cerr << "ovalith: out of memory: render with fewer --threads, or free memory\n";
    return kExitRunError;
  } catch (const std::exception& e) {
    std::cerr << "ovalith: unexpected failure: " << e.what() << "\n";
    return kExitRunError;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  ExitOnInterrupt();
  QuietImageLibrary();
  return ExitCode(Run(argc, argv));
}
