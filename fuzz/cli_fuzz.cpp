// The command line comes from whoever starts the hook. The input is split
// at NUL bytes into an argument vector and run through the hook's own
// command tree (the same options and settings as the program, built once)
// with its output captured and its hooks replaced by recorders, so nothing
// ends the process. Properties: the run never crashes; the status is 0 or 1; a
// status of 1 comes with exactly one error report of a known kind and no
// hook run; a status of 0 writes to standard error at most the
// deprecation notices; hooks run at most once each, in their order, create
// and delete run only with three arguments and the hidden doctor command
// with one; a second run of the same line on the same tree gives the same
// output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "doctor/doctor.h"
#include "fuzz_check.h"
#include "os/process.h"

namespace {

using quillon::Command;

class Capture final : public quillon::OutputStream {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string trace;  // hooks in the order they ran

  bool operator==(const Outcome&) const = default;
};

// The hook's command tree, built once: a run resets the options it parses,
// and the store goes back to its state after set-up before each run.
class Tree {
 public:
  Tree() {
    root_.SetShortDescription("ACME DNS-01 hook");
    root_.SetVersion("0.0.0 build on x (commit y)\n");
    root_.SetArgs(quillon::ArbitraryArgs());
    root_.SetOutput(out_);
    root_.SetErrorOutput(err_);
    create_.SetLongDescription("\ncreate\n");
    create_.SetExample("quillon_simple-acme create --quiet example.com xxx abc");
    // The doctor's own record and options, its hooks recorded too.
    for (Command* c : {&root_, &create_, &delete_, doctor_.get()}) {
      if (c == &create_ || c == &delete_) c->SetArgs(quillon::ExactArgs(3));
      c->SetPersistentPreRun(Record("check"));
      c->SetPreRun(Record("pre"));
      c->SetRun(Record("run"));
    }
    quillon::Options().Reset();
    quillon::CommonCommandSetup({&root_, &create_, &delete_});
    quillon::CommonGlobalFlags(root_);
    quillon::CommonDNSWaitFlags(root_);
    quillon::FinalizeOptionSetup(root_);
    root_.AddCommand(create_);
    root_.AddCommand(delete_);
    root_.AddCommand(*doctor_);
    store_ = quillon::Options();
  }

  Outcome Run(const std::vector<std::string>& args) {
    quillon::Options() = store_;
    out_->text.clear();
    err_->text.clear();
    Outcome o;
    outcome_ = &o;
    o.status = root_.Execute(args);
    outcome_ = nullptr;
    o.out = out_->text;
    o.err = err_->text;
    return o;
  }

 private:
  Command::Hook Record(std::string what) {
    return [this, what](Command& command, const std::vector<std::string>& a) {
      outcome_->trace += what + "(" + command.Name() + "," + std::to_string(a.size()) + ")";
      // What a real hook reads; the store must answer whatever was given.
      (void)quillon::Options().OptionDuration("dns-wait-timeout");
      (void)quillon::Options().OptionSwitch("quiet");
      (void)quillon::Options().OptionText("apitoken");
    };
  }

  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
  Command root_{"quillon_simple-acme"};
  Command create_{"create [flags] domain-name recordname-ignored challenge-contents"};
  Command delete_{"delete [flags] domain-name recordname-ignored challenge-contents"};
  const std::unique_ptr<Command> doctor_ = quillon::NewDoctorCommand("quillon_simple-acme", "0.0.0", {});
  quillon::OptionStore store_;
  Outcome* outcome_ = nullptr;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void CheckOutcome(const Outcome& o) {
  QUILLON_FUZZ_CHECK(o.status == 0 || o.status == 1, std::to_string(o.status));
  // Deprecation notices come once the options have parsed, also before an
  // error of the argument count.
  std::string_view err = o.err;
  static constexpr std::string_view kNotice =
      "Flag --keep-acme-prefix has been deprecated, ACME-Prefix handling is now automatic.\n";
  while (StartsWith(err, kNotice)) err.remove_prefix(kNotice.size());
  if (o.status == 1) {
    QUILLON_FUZZ_CHECK(o.trace.empty(), o.trace);
    QUILLON_FUZZ_CHECK(o.out.empty(), o.out);
    QUILLON_FUZZ_CHECK(StartsWith(err, "Error: "), o.err);
    const std::string_view message = err.substr(7);
    static constexpr std::string_view kKinds[] = {
        "unknown flag: --",
        "unknown shorthand flag: ",
        "flag needs an argument: ",
        "bad flag syntax: ",
        "invalid argument \"",
        "accepts 3 arg(s), received ",
        "accepts 1 arg(s), received ",
    };
    bool known = false;
    for (auto k : kKinds) known = known || StartsWith(message, k);
    QUILLON_FUZZ_CHECK(known, o.err);
    // A parse error comes before any notice.
    if (!StartsWith(message, "accepts ")) QUILLON_FUZZ_CHECK(err.size() == o.err.size(), o.err);
    QUILLON_FUZZ_CHECK(o.err.find("\nUsage:\n") != std::string::npos, o.err);
    QUILLON_FUZZ_CHECK(o.err.size() >= 2 && o.err.substr(o.err.size() - 2) == "\n\n", o.err);
    return;
  }
  // Only deprecation notices may reach standard error on success.
  QUILLON_FUZZ_CHECK(err.empty(), o.err);
  if (o.trace.empty() || (StartsWith(o.trace, "check(help,") && o.trace.find(')') + 1 == o.trace.size())) {
    // Help or version output; the help command runs the duration check
    // (inherited from the root) first.
    QUILLON_FUZZ_CHECK(!o.out.empty(), "a run without hooks printed nothing");
    return;
  }
  // One persistent pre-run, then the pre-run, then the run, of one command.
  const size_t pre = o.trace.find(")pre(");
  const size_t run = o.trace.find(")run(");
  QUILLON_FUZZ_CHECK(StartsWith(o.trace, "check(") && pre != std::string::npos && run != std::string::npos &&
                         pre < run && o.trace.find("run(", run + 5) == std::string::npos,
                     o.trace);
  if (StartsWith(o.trace, "check(create,") || StartsWith(o.trace, "check(delete,")) {
    QUILLON_FUZZ_CHECK(o.trace.find(",3)run(") != std::string::npos, o.trace);
  }
  if (StartsWith(o.trace, "check(doctor,"))
    QUILLON_FUZZ_CHECK(o.trace.find(",1)run(") != std::string::npos, o.trace);
  QUILLON_FUZZ_CHECK(o.out.empty(), o.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const size_t nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  if (args.size() > 64) return -1;
  static Tree tree;
  const Outcome first = tree.Run(args);
  CheckOutcome(first);
  const Outcome second = tree.Run(args);
  QUILLON_FUZZ_CHECK(first == second, "two runs of one line differ");
  return 0;
}
