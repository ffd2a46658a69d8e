/*
 * Runs one shell line through the Env's command runner and turns the result into plain text. A
 * timeout, a runner error and an exception are each logged and give an empty string, while a
 * finished command gives its standard output unchanged.
 */
#include "core/cmd.h"

#include <exception>

#include "core/log.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vigil::core {

Task<std::string> GetCmdOutput(Env env, std::string cmdline, std::chrono::steady_clock::duration limit) {
  try {
    auto start = std::chrono::steady_clock::now();
    SubprocessResult r = co_await env.commands().Run(env.ShellLine(cmdline, limit));
    // Tested before r.err, so a run that timed out is logged once, with its limit or with the pid
    // that could not be killed.
    if (r.timed_out) {
      std::string failure =
          r.kill_failed ? "Timeout occurred and can not kill process with pid " + std::to_string(r.pid)
                        : "Command timed out after " +
                              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
      log::Error("GetCmdOutput error", failure);
      co_return std::string();
    }
    if (r.err) {
      log::Error("GetCmdOutput error", r.err);
      co_return std::string();
    }
    if (log::DebugEnabled()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::string text = fmt::format("命令[{}]执行完成，执行耗时[{}ms],output:{}", cmdline, ms.count(), r.out);
      if (!r.err_text.empty()) text = fmt::format("{},异常信息：{}", text, r.err_text);
      log::Debug(text);
    }
    // The exit status is not consulted, so a command that fails still returns what it printed.
    co_return std::move(r.out);
  } catch (const std::exception& e) {
    log::Error("GetCmdOutput panic:", e.what());
  } catch (...) {
    log::Error("GetCmdOutput panic:", "unknown failure");
  }
  co_return std::string();
}

}  // namespace vigil::core
