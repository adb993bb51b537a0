// The stand-in service refuses a DNS configuration it cannot serve, with a
// line that says what is wrong, before it listens anywhere.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace quillon {
namespace {

// Holds one row of the table: a configuration with something wrong in it and the complaint it must
// draw. The zones and dns texts are pasted unquoted into the JSON file, so each has to be a
// complete JSON value by itself. The members are borrowed pointers, so whatever they point to must
// outlive the table.
struct BadConfig {
  // Labels the row in failure output only; it is compared with nothing.
  const char* what;
  // A JSON array. Rows whose mistake sits in the dns member share one well-formed zone here
  // instead of spelling out their own.
  const char* zones;  // the "zones" member
  // A JSON object, "{}" in the rows whose mistake sits in the zones.
  const char* dns;    // the "dns" member
  // Matched as a substring, so a row may pin a whole sentence or, like "publish_delay", just the
  // member's name. The shorter the text, the more messages would satisfy it.
  const char* error;  // part of the error line
};

// Runs the real program once per row, each time with its own configuration file, and judges it
// from outside by exit status, error output and normal output.
TEST(StandinDnsConfigTest, RejectsWhatItCannotServe) {
#ifndef QUILLON_STANDIN_BINARY
  // Without the macro there is no program path to run, so the table and the loop are compiled only
  // in the other branch.
  GTEST_SKIP() << "the stand-in service is not built";
#else
  // The dns rows address this nameserver by its name, so a rename here has to be repeated in them;
  // otherwise they would name a nameserver that no zone has.
  const std::string ns1 = R"({"name": "ns1.example.test.", "address": "127.0.0.11"})";
  // The tail "]}]" closes the nameserver list, the zone object and the zone list, in that order.
  // Rows keep zone.c_str(), so this string must stay alive and unchanged while the table is in
  // use.
  const std::string zone = R"([{"name": "example.test.", "nameservers": [)" + ns1 + "]}]";
  // Indexes in the expected texts count from zero: zones[0] is the first zone of the row's array.
  const BadConfig cases[] = {
      {"IPv6 listener",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "::1"}]}])",
       "{}", "only IPv4 addresses, optionally with :port, can be served: ::1"},
      {"port out of range",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11:70000"}]}])",
       "{}", "can be served: 127.0.0.11:70000"},
      {"zone without nameservers", R"([{"name": "example.test.", "nameservers": []}])", "{}",
       "zones[0] needs at least one nameserver"},
      {"one nameserver, two addresses",
       R"([{"name": "a.test.", "nameservers": [{"name": "ns.test.", "address": "127.0.0.11"}]},
           {"name": "b.test.", "nameservers": [{"name": "ns.test.", "address": "127.0.0.12"}]}])",
       "{}", "nameserver ns.test. has two addresses"},
      {"behaviour of an unknown nameserver", zone.c_str(), R"({"nameservers": {"ns9.example.test.": {}}})",
       "dns.nameservers names ns9.example.test., which no zone has"},
      {"publication delay without unit", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"publish_delay": "2"}}})", "publish_delay"},
      {"negative answer delay", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"answer_delay": "-1s"}}})",
       "answer_delay must not be negative"},
      {"unknown fault", zone.c_str(), R"({"nameservers": {"ns1.example.test.": {"udp_fault": "garble"}}})",
       "udp_fault must be truncate, drop, wrong_id_first or none"},
      {"misspelt member", zone.c_str(), R"({"nameservers": {"ns1.example.test.": {"publish_dealy": "1s"}}})",
       "unknown key \"publish_dealy\""},
      {"unknown signing algorithm",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"algorithm": "rsamd5"}}])",
       "{}",
       "zones[0].dnssec.algorithm must be rsasha256, rsasha512, ecdsap256sha256, ecdsap384sha384 or ed25519"},
      {"signatures valid for no time",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"signature_validity": "0s"}}])",
       "{}", "zones[0].dnssec.signature_validity must be a duration from 1s to 8760h"},
      {"unknown DS choice",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"ds": "maybe"}}])",
       "{}",
       "zones[0].dnssec.ds must be match, mismatch, none, unknown_digest, unknown_algorithm or servfail"},
      {"Ed448 as the only key",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"algorithm": "ed448"}}])",
       "{}",
       "zones[0].dnssec.algorithm must be rsasha256, rsasha512, ecdsap256sha256, ecdsap384sha384 or ed25519"},
      {"signing neither on nor off",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"signing": "no"}}])",
       "{}", "zones[0].dnssec.signing must be true or false"},
      {"unknown DNSKEY answer", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"dnskey_answer": "none"}}})",
       "dnskey_answer must be keys or empty"},
      {"misspelt signing member",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "dnssec": {"algoritm": "ed25519"}}])",
       "{}", "unknown key \"algoritm\""},
      {"unknown signature fault", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"signature_fault": "late"}}})",
       "signature_fault must be expired, not_yet_valid, unknown_key, corrupt, corrupt_first, revoked or "
       "none"},
      {"signing delay without unit", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"sign_delay": "3"}}})", "sign_delay"},
      {"CAA record that cannot be read",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "caa": {"example.test.": ["0 is-sue \"x\""]}}])",
       "{}", "dns: CAA record of example.test. \"0 is-sue \"x\"\""},
      {"CAA neither records nor a fault",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "caa": {"example.test.": "refused"}}])",
       "{}",
       "zones[0].caa.example.test. must be a list of CAA records in presentation form, \"servfail\" or "
       "\"drop\""},
      {"bad CAA owner",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "caa": {"a..example.test.": []}}])",
       "{}", "CAA owner"},
      {"bad CNAME target",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "cnames": {"a.example.test.": "b..example.test."}}])",
       "{}", "CNAME target"},
      {"delegation that is no list",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "delegation": "ns1.example.test."}])",
       "{}", "zones[0].delegation must be a list"},
      {"delegated nameserver without an address",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "delegation": [{"name": "old.example.test."}]}])",
       "{}", "zones[0].delegation needs the text \"address\""},
      {"delegated nameserver at a second address",
       R"([{"name": "example.test.", "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
            "delegation": [{"name": "ns1.example.test.", "address": "127.0.0.12"}]}])",
       "{}", "nameserver ns1.example.test. has two addresses"},
      {"served zones that are no list", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"zones": "example.test."}}})",
       "zones must be a list of zone names"},
      {"listening neither on nor off", zone.c_str(),
       R"({"nameservers": {"ns1.example.test.": {"listen": 0}}})", "listen must be true or false"},
  };
  // The checks in the loop are EXPECT, not ASSERT, so one failing row does not keep the later ones
  // from running.
  for (const auto& c : cases) {
    // A failed check reports the same source line for every row; this trace tells which row it
    // was.
    SCOPED_TRACE(c.what);
    // Created anew for each row, and in scope until the checks are done, so the file exists for as
    // long as the program may read it.
    testing::TempDir dir;
    // The std::string around the first literals makes the following + a string concatenation; two
    // plain char pointers could not be added. Port 0 leaves the choice of a free port to the
    // system. The test writes neither none.pem nor none.key, so the expected complaint has to
    // appear without them.
    const std::string path = dir.Write(
        "standin.json",
        std::string(
            R"({"https": {"listen": "127.0.0.1:0", "cert_file": "none.pem", "key_file": "none.key"},)") +
            R"("tokens": ["t"], "zones": )" + c.zones + R"(, "dns": )" + c.dns + "}");
    testing::RunOptions options;
    // Bounds a row whose configuration is wrongly accepted, since a service that starts would
    // otherwise keep the test waiting.
    options.timeout = std::chrono::seconds(20);
    const auto run = testing::Run({QUILLON_STANDIN_BINARY, "--config", path}, options);
    // Exactly 1 is required: a clean exit with 0 fails the row, and so does any other code. Both
    // streams are printed because the explanation may be in either.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Only the error stream counts; the same words on normal output would not pass.
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // Here npos is the wanted result: the word must be absent, which stands for the refusal coming
    // before any listener is announced.
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
  }
#endif
}

}  // namespace
}  // namespace quillon
