// Reading a large credentials file: a generated 10 MB file with 100,000
// sections, read from disk and parsed by ParseVESTRALCredentialsINI, timed
// against two references on the same file: a plain split of the file into
// lines and key/value pairs (the least any reader has to do), and python3's
// configparser reading the file and fetching every token.
//
// Then the growth: the same kind of file at 1 and 50 MB, with the 50 MB time
// against five times the 10 MB time; and files made to find work that grows
// faster than the file (many keys in one section, many sections, long dotted
// names, long and repeated references, values that double at every step,
// long quoted values), each timed against the line split of the same file.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=..." lines (bench/run-all.sh collects them); a ratio below 1 means
// the credentials reader needs less time than the reference.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "os/files.h"
#include "vestral/parse_ini.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSections = 100000;
constexpr int kRuns = 7;
constexpr size_t kAdversarialBytes = size_t{10} << 20;

// About 100 bytes a section, with the features a real file uses: dotted
// names inheriting a host, a reference, comments, quoted and continued
// values.
std::string GenerateFile(int sections) {
  std::string out;
  out.reserve(static_cast<size_t>(sections) * 110 + 1024);
  out +=
      "; generated credentials file\n[DEFAULT]\nendpoint = api.s00000\n\n[api]\nbase_url = "
      "vestral.example.net:8443\n"
      "token = shared-token\n\n";
  char buf[512];
  for (int i = 0; i < sections; ++i) {
    const int n = std::snprintf(buf, sizeof buf,
                                "[api.s%05d]\n"
                                "# %d\n"
                                "id = %08d\n"
                                "token = tok-%05d-%%(id)s-abcdefghijklmnopqrst ; c\n"
                                "note = `q; v # %d`\n"
                                "\n",
                                i, i, i * 7, i, i);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---- Files that look for work beyond linear ----------------------------------------

// One section with keys up to the size.
std::string ManyKeys() {
  std::string out = "endpoint = big\n[big]\ntoken = t\n";
  char buf[64];
  for (int i = 0; out.size() < kAdversarialBytes; ++i) {
    out.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "key%07d = value%07d\n", i, i)));
  }
  return out;
}

// Small sections up to the size, named in falling order.
std::string ManySections() {
  std::string out = "endpoint = s9999999\n";
  char buf[64];
  for (int i = 9999999; out.size() < kAdversarialBytes; --i) {
    out.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "[s%07d]\ntoken = t%d\n", i, i)));
  }
  return out;
}

// Sections whose names hold 50,000 dots, none of whose prefixes exist but
// the first: each inherits its token from section a.
std::string LongDottedNames() {
  std::string out = "endpoint = a\n[a]\ntoken = t\n";
  std::string dots;
  for (int i = 0; i < 50000; ++i) dots += ".b";
  for (int i = 0; out.size() < kAdversarialBytes; ++i) out += "[a" + dots + "." + std::to_string(i) + "]\n";
  return out;
}

// A reference whose name is a long run of "%(", in a value that holds a
// run of "%(" just as long before it: every start in that run matches the
// reference for most of its length.
std::string LongReference() {
  const size_t run = kAdversarialBytes / 8;
  std::string name;
  name.reserve(2 * run);
  for (size_t i = 0; i < run; ++i) name += "%(";
  return "endpoint = r\n[r]\n" + name + " = value\ntoken = " + name + ")x%(" + name + ")s\n";
}

// One value with a short reference repeated up to the size.
std::string RepeatedReference() {
  std::string out = "endpoint = r\n[r]\nx = yz\ntoken = ";
  while (out.size() < kAdversarialBytes) out += "%(x)s";
  return out + "\n";
}

// A long value that takes the most steps: each of them finds the next key
// of a chain of 99.
std::string ReferenceChain() {
  std::string out = "endpoint = r\n[r]\n";
  for (int i = 0; i < 99; ++i) out += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  out += "token = %(k0)s";
  out.append(kAdversarialBytes - out.size(), 'v');
  return out + "\n";
}

// Values that double at every step, in sections up to 10, each to the
// bound of the expansion.
std::string Doubling() {
  std::string out = "endpoint = d0\n";
  for (int i = 0; i < 10; ++i) out += "[d" + std::to_string(i) + "]\nx = %(x)s%(x)s\ntoken = %(x)s\n";
  return out;
}

// Quoted values: one long line full of backticks, and one that goes on over
// many lines, each with a closing quote that a trailing backslash keeps
// open.
std::string LongQuotedValues() {
  std::string out = "endpoint = q\n[q]\ntoken = `";
  while (out.size() < kAdversarialBytes / 2) out += "a`b`c\"\"\" ";
  out += "`\nnote = \"\"\"\n";
  while (out.size() < kAdversarialBytes) out += "x \"\"\" y \"\"\" \\\n";
  return out + "end\"\"\"\n";
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reference in C++: read the file, split it into lines, and split every
// line at its first "=" with the parts trimmed of blanks.
size_t SplitLines(const std::string& path) {
  auto file = quillon::InputFile::Open(path);
  if (!file) return 0;
  auto bytes = quillon::ReadAll(**file);
  if (!bytes) return 0;
  std::string_view text = *bytes;
  size_t pairs = 0;
  size_t total = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ++pairs;
    total += key.size() + value.size();
  }
  return pairs + total;
}

// Opens and parses the file; the record's size in bytes, or 0 on an error.
size_t ParseFile(const std::string& path) {
  auto file = quillon::InputFile::Open(path);
  if (!file) return 0;
  auto ini = quillon::ParseVESTRALCredentialsINI(**file);
  if (!ini) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), ini.error().message().c_str());
    return 0;
  }
  size_t bytes = (*ini)->Endpoint.size();
  for (const auto& [name, section] : (*ini)->Sections) bytes += name.size() + section.Token.size();
  return bytes;
}

struct Timing {
  double parse = 1e300;  // best of the runs, in milliseconds
  double split = 1e300;
  size_t record = 0;  // bytes of names and tokens in the record
  size_t sink = 0;
};

// The best of some runs of the reader and of the line split on one file,
// alternated so that both see the same state of the machine.
Timing Time(const std::string& path, int runs) {
  Timing t;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    t.record = ParseFile(path);
    auto t1 = Clock::now();
    t.sink += t.record;
    t.parse = std::min(t.parse, Millis(t1 - t0));

    t0 = Clock::now();
    t.sink += SplitLines(path);
    t1 = Clock::now();
    t.split = std::min(t.split, Millis(t1 - t0));
  }
  return t;
}

// python3's configparser on the file, timed inside the interpreter so that
// its start-up does not count; the best of the runs in milliseconds, or a
// negative value when python3 is not there.
double PythonConfigParser(const std::string& path) {
  const std::string script =
      "import configparser, sys, time\n"
      "best = None\n"
      "for _ in range(2):\n"
      "    t = time.perf_counter()\n"
      "    c = configparser.ConfigParser(delimiters=('=', ':'), comment_prefixes=('#', ';'),\n"
      "                                  inline_comment_prefixes=('#', ';'))\n"
      "    c.read(sys.argv[1])\n"
      "    n = sum(len(c[s].get('token', '')) for s in c.sections())\n"
      "    d = time.perf_counter() - t\n"
      "    best = d if best is None else min(best, d)\n"
      "print(best * 1000.0)\n";
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 " + script_path + " " + path + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  std::remove(script_path.c_str());
  if (!got || status != 0) return -1;
  return std::strtod(line, nullptr);
}

void Result(const std::string& figure, double measured, double reference) {
  std::printf("RESULT figure=%s measured=%.1fms reference=%.1fms ratio=%.3f\n", figure.c_str(), measured,
              reference, measured / reference);
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/quillon-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/drumlin_client.ini";
  const std::string content = GenerateFile(kSections);
  Write(path, content);
  int status = 0;

  // Check the reader's result once, then time it.
  {
    auto file = quillon::InputFile::Open(path);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message().c_str());
      return 1;
    }
    auto ini = quillon::ParseVESTRALCredentialsINI(**file);
    if (!ini || (*ini)->Sections.size() != kSections + 1 ||
        (*ini)->Sections.at("api.s00042").Token != "tok-00042-00000294-abcdefghijklmnopqrst" ||
        (*ini)->Sections.at("api.s00042").BaseURL != "vestral.example.net:8443") {
      std::fprintf(stderr, "unexpected parse result%s%s\n", ini ? "" : ": ",
                   ini ? "" : ini.error().message().c_str());
      return 1;
    }
  }

  const Timing ten = Time(path, kRuns);
  const double python_best = PythonConfigParser(path);

  std::printf("credentials file: %.1f MB, %d sections; best of %d runs (sink %zu)\n",
              static_cast<double>(content.size()) / (1 << 20), kSections + 1, kRuns, ten.sink);
  std::printf("ParseVESTRALCredentialsINI: %.1f ms, line split: %.1f ms", ten.parse, ten.split);
  if (python_best > 0) std::printf(", python3 configparser: %.1f ms", python_best);
  std::printf("\n");

  Result("parse_ini_10MB_vs_line_split", ten.parse, ten.split);
  if (python_best > 0) {
    Result("parse_ini_10MB_vs_python_configparser", ten.parse, python_best);
  } else {
    std::printf("python3 configparser: not available, figure skipped\n");
  }
  // The absolute target: well under a second for the whole file.
  if (ten.parse >= 1000.0) {
    std::fprintf(stderr, "ParseVESTRALCredentialsINI took %.1f ms, more than a second\n", ten.parse);
    status = 1;
  }

  // Growth with the size of the file.
  Write(path, GenerateFile(kSections / 10));
  const Timing one = Time(path, kRuns);
  Write(path, GenerateFile(kSections * 5));
  const Timing fifty = Time(path, 3);
  std::printf("1 MB: %.1f ms (line split %.1f ms), 10 MB: %.1f ms, 50 MB: %.1f ms (line split %.1f ms)\n",
              one.parse, one.split, ten.parse, fifty.parse, fifty.split);
  Result("parse_ini_50MB_vs_5x_10MB", fifty.parse, 5 * ten.parse);

  // Files made to find work beyond linear. Each takes less than the 10 MB
  // file's second.
  const struct {
    const char* name;
    std::string (*generate)();
  } adversarial[] = {
      {"many_keys", ManyKeys},
      {"many_sections", ManySections},
      {"long_dotted_names", LongDottedNames},
      {"long_reference", LongReference},
      {"repeated_reference", RepeatedReference},
      {"reference_chain", ReferenceChain},
      {"doubling", Doubling},
      {"long_quoted_values", LongQuotedValues},
  };
  for (const auto& [name, generate] : adversarial) {
    const std::string file = generate();
    Write(path, file);
    Timing t = Time(path, 3);
    std::printf("%s: %.1f MB, record %.1f MB, %.1f ms (line split %.1f ms)\n", name,
                static_cast<double>(file.size()) / (1 << 20), static_cast<double>(t.record) / (1 << 20),
                t.parse, t.split);
    // A record much larger than its file is held against the line split of
    // a file of the record's size.
    if (t.record > 2 * file.size()) {
      Write(path, GenerateFile(static_cast<int>(t.record / 100)));
      t.split = Time(path, 3).split;
    }
    Result(std::string("parse_ini_") + name + "_vs_line_split", t.parse, t.split);
    if (t.parse >= 1000.0) {
      std::fprintf(stderr, "ParseVESTRALCredentialsINI took %.1f ms on %s, more than a second\n", t.parse,
                   name);
      status = 1;
    }
  }

  std::remove(path.c_str());
  ::rmdir(dir);
  return status;
}
