// vigil-nox-sink: command line of the stand-in monitoring server.

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "sink/sink.h"

namespace {

using namespace vigil;

// Each line is flushed at once, so `tail -f` and tests see it.
sink::LineWriter FileWriter(std::FILE* out, std::string name) {
  // The writer borrows the FILE and does not close it, so the file has to stay open as long as the
  // server may write.
  return [out, name = std::move(name)](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    // ferror also catches a failed fwrite that fflush did not report. The flag is cleared
    // afterwards, so one failure is not reported again for later lines.
    if (std::fflush(out) != 0 || std::ferror(out)) {
      log::Error("sink: write", name + ":", core::ErrnoText(errno));
      std::clearerr(out);
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, out_path, answer_path;
  bool help = false;
  core::FlagSet fs(argc > 0 ? argv[0] : "vigil-nox-sink");
  fs.String(&listen, "listen", "127.0.0.1:10051", "address to take agent connections on");
  fs.String(&out_path, "out", "", "file the requests are appended to, one JSON line each (\"\": standard output)");
  fs.String(&answer_path, "answer", "", "JSON file with the answers to \"get config\" and \"report\" (\"\": success)");
  fs.Bool(&help, "h", false, "help");
  // Skips the program name; with argc 0 the range is empty.
  auto outcome = fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // This comes before the help branch, so a stray word next to a parsed -h ends in status 2.
  if (outcome == core::FlagSet::Outcome::kOk && !fs.rest().empty()) {
    std::fprintf(stderr, "unexpected argument: %s\n%s", fs.rest().front().c_str(), fs.Usage().c_str());
    return 2;
  }
  if (outcome == core::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", fs.error().c_str(), fs.Usage().c_str());
    return 2;
  }
  if (outcome == core::FlagSet::Outcome::kHelp || help) {
    std::fputs(fs.Usage().c_str(), stdout);
    return 0;
  }

  std::FILE* out = stdout;
  std::string out_name = "standard output";
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "a");
    if (out == nullptr) {
      log::Error("sink: open", out_path + ":", core::ErrnoText(errno));
      return 1;
    }
    out_name = out_path;
  }

  sink::ServerOptions opts;
  opts.answer_path = answer_path;
  opts.write_line = FileWriter(out, out_name);
  sink::Server server(std::move(opts));
  if (core::Error err = server.Listen(listen); err) {
    log::Error("sink:", err.message());
    return 1;
  }
  log::Info("sink: listening on", server.LocalAddress());
  // The server is a parameter and not a capture: parameters live in the coroutine's frame, while
  // the lambda object is gone after this statement. The reference stays valid because main stays
  // in run() below. Run() gives back an error only when accepting has failed for good, so the
  // process ends.
  core::Spawn("sink", [](sink::Server& s) -> core::Task<void> {
    core::Error err = co_await s.Run();
    log::Error("sink:", err.message());
    std::exit(1);
  }(server));
  core::Loop().run();
  return 0;
}
