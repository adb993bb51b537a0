// The options of the hook, their environment variables and the check of the
// two wait durations that runs before every command.
#include "command_setup.h"

#include <chrono>

#include "cli/cli.h"
#include "cli/option_store.h"
#include "debug.h"

namespace quillon {

using std::chrono::hours;
using std::chrono::seconds;

void CommonCommandSetup(const std::vector<Command*>& commands) {
  // There is no command that writes shell-completion scripts to switch off.
  // A challenge text may begin with "-", so options end at the first
  // argument.
  for (Command* c : commands) c->SetInterspersed(false);
}

// Each option goes into the root's option set with its default and help text, while additional
// environment variables go straight into the process-wide store. FinalizeOptionSetup connects the
// two.
void CommonGlobalFlags(Command& root) {
  OptionSet& o = root.PersistentOptions();
  OptionStore& store = Options();

  o.AddText("config", 'c', "",
            "Path to VESTRAL config file containing api token [DRUMLIN_CONFIG_FILE, VESTRAL_CONFIG_FILE, "
            "QUILLON_CONFIG]");
  // The order of this list is the order of lookup, so QUILLON_CONFIG wins when several are set. It
  // is also the automatic variable's name, which is tried before this list once the prefix is set.
  store.BindEnv("config", {"QUILLON_CONFIG", "DRUMLIN_CONFIG_FILE", "VESTRAL_CONFIG_FILE"});

  o.AddText("apiversion", '\0', "4.2",
            "DRUMLIN API version (setting this is a last resort; should normally be set in this binary) "
            "[DRUMLIN_API_VERSION, VESTRAL_API_VERSION, QUILLON_APIVERSION]")
      .MarkHidden();
  store.BindEnv("apiversion", {"QUILLON_APIVERSION", "DRUMLIN_API_VERSION", "VESTRAL_API_VERSION"});
  // The store default outranks the registered one, so a change of version must be made here as
  // well as in AddText, or queries keep answering "4.2". It also makes IsOptionSet true for this
  // option when the user has given nothing.
  store.SetStoreDefault("apiversion", "4.2");

  o.AddText("apitoken", 'a', "",
            "DRUMLIN API token string [DRUMLIN_API_TOKEN, VESTRAL_API_TOKEN, QUILLON_APITOKEN]");
  store.BindEnv("apitoken", {"QUILLON_APITOKEN", "DRUMLIN_API_TOKEN", "VESTRAL_API_TOKEN"});

  o.AddText("endpoint", 'e', "",
            "Alternative VESTRAL API endpoint (either \"prod|test|devel\" or an existing section from "
            "drumlin_client.ini) [DRUMLIN_ENDPOINT, VESTRAL_ENDPOINT, QUILLON_ENDPOINT]");
  store.BindEnv("endpoint", {"QUILLON_ENDPOINT", "DRUMLIN_ENDPOINT", "VESTRAL_ENDPOINT"});

  // From here on no variables are bound. The names in the help texts work only through the prefix
  // set in FinalizeOptionSetup.
  o.AddSwitch("quiet", 'q', false, "Disable verbose output [QUILLON_QUIET, accepts 'true' or '1' as values]");

  o.AddSwitch(
       "keep-acme-prefix", '\0', false,
       "Do not strip a \u201c_acme-challenge.\u201d-prefix from the domain name [QUILLON_KEEP_ACME_PREFIX]")
      .MarkDeprecated("ACME-Prefix handling is now automatic.");
  // Hidden, so that the help texts stay as they are.
  o.AddSwitch(
       "split-output", '\0', false,
       "Write failures and warnings of create and delete to standard error and their other progress to "
       "standard output [QUILLON_SPLIT_OUTPUT, accepts 'true' or '1' as values]")
      .MarkHidden();
}

// None of these options binds a variable explicitly. The store derives each variable's name from
// the option's name, so renaming an option also renames its variable, and the help text must
// follow.
void CommonDNSWaitFlags(Command& root) {
  OptionSet& o = root.PersistentOptions();
  // The unbalanced "([" of the next two texts is what users have always
  // seen in the listing.
  o.AddSwitch(
      "no-dns-wait", '\0', false,
      "Do not wait until challenge is propagated to all DNS servers ([QUILLON_NO_DNS_WAIT, accepts 'true' "
      "or '1' as values]");
  o.AddSwitch(
      "no-dns-failure-logging", '\0', false,
      "Do not output unsuccessful checks of DNS servers ([QUILLON_NO_DNS_FAILURE_LOGGING, accepts 'true' "
      "or '1' as values]");
  // A value without a unit is read as nanoseconds: "600" means 600ns, not ten minutes, and
  // CheckTimeoutValues ends the process over it. The default lies far above the minimum of 5s.
  o.AddDuration("dns-wait-timeout", '\0', hours(12),
                "Time after which the DNS check will fail automatically [QUILLON_DNS_WAIT_TIMEOUT]");
  o.AddDuration("dns-wait-between", '\0', seconds(10),
                "Time to wait between consecutive DNS checks [QUILLON_DNS_WAIT_BETWEEN]");
  // CheckTimeoutValues sets no minimum for this wait, so "0s" is accepted.
  o.AddDuration("dns-wait-after", '\0', seconds(10),
                "Time to wait after all DNS checks succeed [QUILLON_DNS_WAIT_AFTER]");
  // Hidden, so that the help texts stay as they are.
  o.AddSwitch("dns-check-every-address", '\0', false,
              "Check the challenge on every address of every nameserver [QUILLON_DNS_CHECK_EVERY_ADDRESS, "
              "accepts 'true' or '1' as values]")
      .MarkHidden();
  o.AddText("dns-nameservers", '\0', "",
            "Probe these nameservers (comma-separated names or addresses, each with an optional port) "
            "instead of those the zone's NS records name [QUILLON_DNS_NAMESERVERS]")
      .MarkHidden();
  o.AddText("dns-resolver", '\0', "",
            "Ask these resolvers (comma-separated addresses, each with an optional port) instead of "
            "the system resolver [QUILLON_DNS_RESOLVER]")
      .MarkHidden();
  o.AddSwitch("dns-check-signatures", '\0', false,
              "Count a nameserver only when the challenge record's DNSSEC signature is valid "
              "[QUILLON_DNS_CHECK_SIGNATURES, accepts 'true' or '1' as values]")
      .MarkHidden();
  o.AddSwitch("dns-check-delegation", '\0', false,
              "Also probe the nameservers that the parent's delegation of the zone names "
              "[QUILLON_DNS_CHECK_DELEGATION, accepts 'true' or '1' as values]")
      .MarkHidden();
}

void FinalizeOptionSetup(Command& root) {
  OptionStore& store = Options();
  root.BindOptions(store);
  // Until this call the store skips automatic variables, so options without bound ones, such as
  // quiet, ignore the environment. The case of the prefix does not matter, because the variable
  // name is upper-cased as a whole.
  store.SetEnvPrefix("quillon");
  // Fatal lines written before this point carry date and time; later ones carry the time and the
  // source position.
  ConfigureFatalLog();
}

// The command and its arguments play no part. The values come from the process-wide store, so the
// command line must have been reported to it before this runs.
void CheckTimeoutValues(Command& /*command*/, const std::vector<std::string>& /*args*/) {
  const Duration timeout = Options().OptionDuration("dns-wait-timeout");
  const Duration between = Options().OptionDuration("dns-wait-between");
  // The arguments are the option's name, the value and the minimum. A timeout given as "10" is
  // reported as "10ns < 5s", which shows the user how the missing unit was read.
  constexpr const char* kTooSmall =
      "💀 Duration value for %s is too small (%s < %s). Did you omit a time unit?";
  // The comparison is strict, so exactly 5s passes, while a negative duration fails like any other
  // small one. A failure here ends the process, so a bad dns-wait-between is reported only once
  // this value is right.
  if (timeout < kMinDnsWaitTimeout)
    QUILLON_FATALF(kTooSmall, "dns-wait-timeout", timeout, kMinDnsWaitTimeout);
  if (between < kMinDnsWaitBetween)
    QUILLON_FATALF(kTooSmall, "dns-wait-between", between, kMinDnsWaitBetween);
}

}  // namespace quillon
