// A small measuring client (and one upstream) for the benchmark scripts, with plain blocking
// sockets so that the client adds as little as possible to what it measures.
//
//   http_probe latency PORT ROUNDS SPEC...
//       Each SPEC is "GET /path", "POST /path BODY" (to 127.0.0.1:PORT, one keep-alive
//       connection per SPEC) or "EXEC PROGRAM ARG..." (spawned and waited for). The SPECs take
//       turns, request by request, so that the machine's other load falls on all of them alike.
//       After a warm-up of ROUNDS/10, prints one line per SPEC:
//         <index> p50_us=.. p90_us=.. p99_us=.. mean_us=.. errors=..
//   http_probe ndjson-serve PORT LINES INTERVAL_MS   (PORT 0: a free one; the port is printed)
//       Answers every request with LINES lines of NDJSON, one every INTERVAL_MS, each carrying
//       the monotonic time at which it was written ({"t":ns,...}). Runs until killed.
//   http_probe ndjson-read LINES PORT:SPEC...
//       Reads each stream at once (one thread each) and prints, per stream, how long each line
//       took from its writing upstream to its arrival here: <index> lines=.. p50_us=.. p99_us=..
//       max_us=..
//   http_probe idle PORT COUNT
//       Opens COUNT keep-alive connections, sends GET /health on each, reads the answers, prints
//       "ready N" and holds them until killed.
//   http_probe accepting RUNS SPEC...
//       Each SPEC is "PORT SIGNAL PROGRAM ARG..." (SIGNAL: INT or TERM, whichever stops that
//       program). Times each program from just before its spawn (environment inherited, stdout
//       to /dev/null) to the first TCP connect to 127.0.0.1:PORT that succeeds (from
//       127.0.0.2), trying every 50 us; then stops it with SIGNAL and reaps it before the next
//       start. After one untimed round, RUNS rounds in which the SPECs take turns, the order
//       flipping every round, so that the machine's other load falls on all of them alike.
//       Prints one line per SPEC:
//         <index> p50_ms=.. min_ms=.. max_ms=.. runs_ms=a,b,...

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string build_request(std::string_view method, std::string_view path, std::string_view body,
                          int port) {
  std::string out;
  out += method;
  out += ' ';
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:";
  out += std::to_string(port == 0 ? 47711 : port);
  out += "\r\n";
  if (method != "GET") {
    out += "Content-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// Reads one HTTP/1.1 response from a connection, handing each piece of the body to `on_body`
// as it arrives. Handles Content-Length, chunked and close-delimited bodies. Bytes past the
// response stay in `pending` for the next one.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}

  // The status, or nothing when the connection failed.
  std::optional<int> read(const std::function<void(std::string_view)>& on_body) {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos)
      return read_chunked(on_body) ? std::optional(status) : std::nullopt;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      std::size_t left = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      while (left > 0) {
        if (pending_.empty() && !fill()) return std::nullopt;
        std::size_t take = std::min(left, pending_.size());
        on_body(std::string_view(pending_).substr(0, take));
        pending_.erase(0, take);
        left -= take;
      }
      return status;
    }
    // Delimited by the end of the connection.
    while (true) {
      if (!pending_.empty()) on_body(pending_);
      pending_.clear();
      if (!fill()) return status;
    }
  }

 private:
  bool fill() {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool read_chunked(const std::function<void(std::string_view)>& on_body) {
    while (true) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      std::size_t size = std::strtoull(pending_.c_str(), nullptr, 16);
      pending_.erase(0, line_end + 2);
      if (size == 0) {
        while ((line_end = pending_.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        pending_.erase(0, line_end + 2);  // no trailers are sent to us
        return true;
      }
      std::size_t left = size;
      while (left > 0) {
        if (pending_.empty() && !fill()) return false;
        std::size_t take = std::min(left, pending_.size());
        on_body(std::string_view(pending_).substr(0, take));
        pending_.erase(0, take);
        left -= take;
      }
      while (pending_.size() < 2)
        if (!fill()) return false;
      pending_.erase(0, 2);
    }
  }

  int fd_;
  std::string pending_;
};

struct Stats {
  double p50, p90, p99, max, mean;
};

Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
  };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.50), at(0.90), at(0.99), v.back(), sum / static_cast<double>(v.size())};
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One thing to time, again and again.
struct Probe {
  virtual ~Probe() = default;
  virtual bool once() = 0;  // false on an error
};

struct HttpProbe : Probe {
  int port;
  std::string request;
  int fd = -1;
  std::optional<ResponseReader> reader;

  HttpProbe(int p, std::string r) : port(p), request(std::move(r)) {}
  ~HttpProbe() override {
    if (fd >= 0) ::close(fd);
  }
  bool once() override {
    if (fd < 0) {
      fd = connect_to(port);
      if (fd < 0) return false;
      reader.emplace(fd);
    }
    if (!write_all(fd, request)) return reconnect();
    auto status = reader->read([](std::string_view) {});
    if (!status) return reconnect();
    return *status == 200;
  }
  bool reconnect() {
    ::close(fd);
    fd = -1;
    reader.reset();
    return false;
  }
};

struct ExecProbe : Probe {
  std::vector<std::string> words;
  explicit ExecProbe(std::vector<std::string> w) : words(std::move(w)) {}
  bool once() override {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

std::unique_ptr<Probe> make_probe(int port, const std::string& spec) {
  if (spec.rfind("EXEC ", 0) == 0) return std::make_unique<ExecProbe>(split_words(spec.substr(5)));
  auto sp1 = spec.find(' ');
  auto sp2 = spec.find(' ', sp1 + 1);
  std::string method = spec.substr(0, sp1);
  std::string path =
      spec.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  std::string body = sp2 == std::string::npos ? "" : spec.substr(sp2 + 1);
  return std::make_unique<HttpProbe>(port, build_request(method, path, body, port));
}

int latency(int argc, char** argv) {
  int port = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 4; i < argc; ++i) probes.push_back(make_probe(port, argv[i]));
  std::vector<std::vector<double>> times(probes.size());
  std::vector<int> errors(probes.size());
  const int warmup = std::max(1, rounds / 10);
  for (int r = 0; r < warmup + rounds; ++r) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      auto start = now_ns();
      bool ok = probes[i]->once();
      double us = static_cast<double>(now_ns() - start) / 1000.0;
      if (r < warmup) continue;
      if (ok)
        times[i].push_back(us);
      else
        ++errors[i];
    }
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    Stats s = stats_of(times[i]);
    std::printf("%zu p50_us=%.1f p90_us=%.1f p99_us=%.1f mean_us=%.1f errors=%d\n", i, s.p50, s.p90,
                s.p99, s.mean, errors[i]);
  }
  return 0;
}

void serve_ndjson(int fd, int lines, int interval_ms) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The request body (if any) is small and ignored.
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, answer)) {
    ::close(fd);
    return;
  }
  auto next = Clock::now();
  for (int i = 0; i < lines; ++i) {
    next += std::chrono::milliseconds(interval_ms);
    std::this_thread::sleep_until(next);
    char line[160];
    int n = std::snprintf(
        line, sizeof line,
        "{\"t\":%lld,\"i\":%d,\"model\":\"bench\",\"response\":\"token\",\"done\":false}\n",
        static_cast<long long>(now_ns()), i);
    if (!write_all(fd, std::string_view(line, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

int ndjson_serve(int argc, char** argv) {
  if (argc < 5) return 2;
  int port = std::atoi(argv[2]);
  int lines = std::atoi(argv[3]);
  int interval = std::atoi(argv[4]);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("ndjson-serve");
    return 1;
  }
  // Port 0 takes a free port (a fixed one may be held by a client socket of an earlier case);
  // the port is printed for the caller.
  socklen_t length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_ndjson, fd, lines, interval).detach();
  }
}

struct LineDelays {
  std::vector<double> us;
  bool ok = false;
};

void read_ndjson(int port, std::string request, LineDelays* out) {
  int fd = connect_to(port);
  if (fd < 0) return;
  if (!write_all(fd, request)) {
    ::close(fd);
    return;
  }
  ResponseReader reader(fd);
  std::string partial;
  auto status = reader.read([&](std::string_view piece) {
    const std::int64_t arrived = now_ns();
    partial.append(piece);
    std::size_t start = 0, end;
    while ((end = partial.find('\n', start)) != std::string::npos) {
      std::string_view line(partial.data() + start, end - start);
      if (auto at = line.find("\"t\":"); at != std::string_view::npos) {
        long long sent = std::strtoll(line.data() + at + 4, nullptr, 10);
        out->us.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
      start = end + 1;
    }
    partial.erase(0, start);
  });
  out->ok = status && *status == 200;
  ::close(fd);
}

int ndjson_read(int argc, char** argv) {
  int lines = std::atoi(argv[2]);
  std::vector<LineDelays> delays(static_cast<std::size_t>(argc - 3));
  std::vector<std::thread> readers;
  for (int i = 3; i < argc; ++i) {
    std::string spec = argv[i];
    int port = std::atoi(spec.c_str());
    spec = spec.substr(spec.find(':') + 1);
    auto sp1 = spec.find(' ');
    auto sp2 = spec.find(' ', sp1 + 1);
    std::string method = spec.substr(0, sp1);
    std::string path =
        spec.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    std::string body = sp2 == std::string::npos ? "" : spec.substr(sp2 + 1);
    readers.emplace_back(read_ndjson, port, build_request(method, path, body, port),
                         &delays[static_cast<std::size_t>(i - 3)]);
  }
  for (auto& t : readers) t.join();
  int failed = 0;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    Stats s = stats_of(delays[i].us);
    bool complete = delays[i].ok && static_cast<int>(delays[i].us.size()) == lines;
    failed += !complete;
    std::printf("%zu lines=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f%s\n", i, delays[i].us.size(),
                s.p50, s.p99, s.max, complete ? "" : " incomplete");
  }
  return failed ? 1 : 0;
}

int idle(char** argv) {
  int port = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  std::vector<int> fds;
  std::string request = build_request("GET", "/health", "", port);
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    ResponseReader reader(fd);
    if (!write_all(fd, request) || !reader.read([](std::string_view) {})) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  while (true) ::pause();
}

// One program whose start is timed up to the moment its port takes connections.
struct StartSpec {
  int port = 0;
  int stop_signal = SIGTERM;
  std::vector<std::string> words;
};

std::optional<StartSpec> parse_start_spec(const std::string& text) {
  auto words = split_words(text);
  if (words.size() < 3) return std::nullopt;
  StartSpec spec{.port = std::atoi(words[0].c_str())};
  if (words[1] == "INT")
    spec.stop_signal = SIGINT;
  else if (words[1] != "TERM")
    return std::nullopt;
  spec.words.assign(words.begin() + 2, words.end());
  if (spec.port <= 0) return std::nullopt;
  return spec;
}

// A bare connect attempt: no TCP_NODELAY, nothing sent; the cost of one try is socket, bind,
// connect (refused at once on loopback while nothing listens) and close.
//
// The try comes from 127.0.0.2, not 127.0.0.1. The probed ports lie in the ephemeral range, and
// tens of thousands of tries from 127.0.0.1 sooner or later pick the probed port itself as their
// source: a TCP self-connect, which "succeeds" with nothing listening and then holds the port
// in TIME_WAIT, so that the program measured cannot bind it.
bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Milliseconds from spawn to accepting, or nothing (with the reason on stderr) when the program
// could not start, ended first, or did not take a connection within 30 s.
std::optional<double> time_to_accepting(const StartSpec& spec) {
  if (port_accepts(spec.port)) {
    std::fprintf(stderr, "port %d takes connections before %s started\n", spec.port,
                 spec.words[0].c_str());
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (auto& w : spec.words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto start = now_ns();
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
    return std::nullopt;
  }
  // A tight timer only while polling: the slack is inherited by children, so it is back at its
  // default before the next spawn and the programs measured never run with it.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const timespec pause{.tv_sec = 0, .tv_nsec = 50'000};
  const std::int64_t deadline = start + 30'000'000'000LL;
  std::optional<double> took;
  int status = 0;
  bool ended = false;
  while (true) {
    if (port_accepts(spec.port)) {
      took = static_cast<double>(now_ns() - start) / 1e6;
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      std::fprintf(stderr, "%s ended before it took a connection (status %d)\n", argv[0], status);
      break;
    }
    if (now_ns() > deadline) {
      std::fprintf(stderr, "%s took no connection within 30 s\n", argv[0]);
      break;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  }
  ::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  if (!ended) {
    ::kill(pid, took ? spec.stop_signal : SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return took;
}

int accepting(int argc, char** argv) {
  int runs = std::atoi(argv[2]);
  std::vector<StartSpec> specs;
  for (int i = 3; i < argc; ++i) {
    auto spec = parse_start_spec(argv[i]);
    if (!spec) {
      std::fprintf(stderr, "not a start spec (PORT INT|TERM PROGRAM ARG...): %s\n", argv[i]);
      return 2;
    }
    specs.push_back(std::move(*spec));
  }
  std::vector<std::vector<double>> times(specs.size());
  for (int r = 0; r <= runs; ++r) {
    for (std::size_t k = 0; k < specs.size(); ++k) {
      std::size_t i = r % 2 == 0 ? k : specs.size() - 1 - k;
      auto took = time_to_accepting(specs[i]);
      if (!took) return 1;
      if (r > 0) times[i].push_back(*took);  // round 0 warms the page cache
    }
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Stats s = stats_of(times[i]);
    std::string all;
    for (double t : times[i]) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.2f", all.empty() ? "" : ",", t);
      all += one;
    }
    std::printf("%zu p50_ms=%.2f min_ms=%.2f max_ms=%.2f runs_ms=%s\n", i, s.p50,
                *std::min_element(times[i].begin(), times[i].end()), s.max, all.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" && argc > 4) return latency(argc, argv);
  if (mode == "ndjson-serve" && argc > 4) return ndjson_serve(argc, argv);
  if (mode == "ndjson-read" && argc > 3) return ndjson_read(argc, argv);
  if (mode == "idle" && argc > 3) return idle(argv);
  if (mode == "accepting" && argc > 3) return accepting(argc, argv);
  std::fprintf(stderr, "usage: see the head of bench/http_probe.cpp\n");
  return 2;
}
