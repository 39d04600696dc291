/*
 * Runs a model's program on its own thread against a pseudo-terminal while the test thread drives
 * it. Start builds the terminal, then the program on its descriptor, then the thread, and returns
 * once the program runs. WaitIdle brings both sides level before the screen is read, and Quit
 * joins the thread.
 */
#include "testing/tui_driver.h"

namespace tw::testing {

Result<std::unique_ptr<TuiDriver>> TuiDriver::Start(tui::Model& model, Options options) {
  std::unique_ptr<TuiDriver> d(new TuiDriver());
  PtyOptions po;
  po.rows = options.rows;
  po.cols = options.cols;
  po.sync_query = options.sync_query;
  TW_ASSIGN_OR_RETURN(d->term_, PtyTerminal::Open(po));
  tui::ProgramOptions opts;
  opts.in_fd = d->term_->program_fd();
  opts.out_fd = d->term_->program_fd();
  opts.clock = &d->clock_;
  opts.handle_signals = false;
  d->program_ = std::make_unique<tui::Program>(model, opts);
  // The thread captures the plain pointer, which stays valid when the unique_ptr moves to the
  // caller.
  TuiDriver* self = d.get();
  d->thread_ = std::thread([self] { self->run_err_ = self->program_->Run(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!self->program_->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!self->program_->running()) {
    self->Quit();
    return Error::New("tui driver: the program did not start");
  }
  return d;
}

TuiDriver::~TuiDriver() {
  Quit();
}

Error TuiDriver::Resize(int rows, int cols) {
  TW_TRY(term_->Resize(rows, cols));
  program_->NotifyResize();
  return Error();
}

::testing::AssertionResult TuiDriver::WaitIdle(std::chrono::milliseconds limit) {
  if (!program_->WaitIdle(limit)) return ::testing::AssertionFailure() << "the program did not become idle";
  uint64_t written = program_->bytes_written();
  auto deadline = std::chrono::steady_clock::now() + limit;
  // An idle program has written its output, but the terminal may still be reading it, so the byte
  // counts are compared.
  while (term_->RawOutput().size() < written) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the terminal did not read all the program wrote";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return term_->WaitFrame([](const TermScreen&) { return true; }, limit, "the settled screen");
}

Error TuiDriver::Quit() {
  // A repeated call, such as the destructor's after an explicit Quit, returns the stored error
  // without joining twice.
  if (joined_ || !thread_.joinable()) return run_err_;
  program_->Quit();
  thread_.join();
  joined_ = true;
  return run_err_;
}

}  // namespace tw::testing
