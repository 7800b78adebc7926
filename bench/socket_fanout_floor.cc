// What the Linux kernel alone costs to fan small messages out over many
// loopback TCP connections, the way a gRPC server streaming events to many
// subscribers does, with no gRPC, no protobuf and no other library in the way:
// a floor for what the event streams of the real server can cost.
//
// Each delivery is one send of one small message (by default 67 bytes: an
// HTTP/2 DATA frame carrying a 58-byte gRPC message) on one connection. Each
// reader, after reading messages, sends back a small acknowledgement per
// message (by default 26 bytes: the two HTTP/2 WINDOW_UPDATE frames gRPC's C++
// client sends after every message), which the server side must read: one
// recv per readable connection, found through epoll.
//
// Layout:
//  - reader processes are forked first, before any socket work; each is
//    pinned, has one thread and one epoll set over its share of the
//    connections, reads every complete message on a readable connection,
//    records the latency of each (send time is in the first 8 bytes) in a
//    histogram in shared memory, and sends the acknowledgements of all the
//    messages one recv returned in one send;
//  - the main process is the server: it listens on 127.0.0.1, accepts the
//    connections and deals them round-robin to its writer threads; each writer
//    thread owns its connections and an epoll set (level-triggered,
//    nonblocking sockets) for their acknowledgements and for writability;
//  - the main thread is the producer clock: at events/s it raises a shared
//    event counter and wakes the writers (futex); a writer sends every event
//    it has not sent yet on each of its connections, one send per connection
//    per event, then reads whatever acknowledgements are readable
//    (epoll_wait with a zero timeout after each round). A send that would
//    block (or only partly goes out) is counted, the connection waits for
//    EPOLLOUT and the rest is kept for later; a writer thread never blocks
//    on a socket.
//  - with events/s = 0 (back to back) there is no clock: every round, each
//    writer sends one new message on each of its connections that is not
//    waiting for EPOLLOUT. That is the ceiling.
//
// The measured window follows a 1 s warm-up. CPU time is read from the
// kernel's per-process (and per-thread) cpu clocks at the two ends of the
// window. Note that on loopback much of the receiving side's TCP work runs in
// the softirq of the sending call, so the server's cpu includes part of the
// readers' receive path and the readers' cpu includes the server's
// acknowledgement receive path.
//
// Usage: socket_fanout_floor [connections=200] [events/s=1000, 0 = back to
//            back] [seconds=5] [writer threads=2] [server cpus] [reader cpus]
//            [reader processes=6] [ack bytes=26] [message bytes=67]
//   cpus are taskset-style lists ("8-13", "5,7"; "-" or empty = not pinned);
//   reader process i is pinned to the i-th cpu of its list (round-robin);
//   the server process is pinned to its whole list. ack bytes 0 = no acks.
//
// Build:
//   built with the other benchmarks (build/bench/socket_fanout_floor); it needs
//   nothing but the C++ library and POSIX.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using u64 = std::uint64_t;

constexpr int kBuckets = 200000;  // 1 us each, up to 200 ms; one more = over
constexpr u64 kNsPerSec = 1000000000ull;

u64 now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u64(ts.tv_sec) * kNsPerSec + u64(ts.tv_nsec);
}

u64 clock_ns(clockid_t id) {
  timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  return u64(ts.tv_sec) * kNsPerSec + u64(ts.tv_nsec);
}

void sleep_until(u64 t) {
  timespec ts{time_t(t / kNsPerSec), long(t % kNsPerSec)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Single-writer counter: only its owner thread changes it, others read it.
inline void bump(std::atomic<u64>& a, u64 n = 1) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "socket_fanout_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool parse_cpus(const std::string& s, std::vector<int>& out) {
  out.clear();
  if (s.empty() || s == "-") return true;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    size_t dash = part.find('-');
    char* end = nullptr;
    if (dash == std::string::npos) {
      long v = std::strtol(part.c_str(), &end, 10);
      if (*end || v < 0 || v >= CPU_SETSIZE) return false;
      out.push_back(int(v));
    } else {
      long a = std::strtol(part.substr(0, dash).c_str(), &end, 10);
      if (*end) return false;
      long b = std::strtol(part.substr(dash + 1).c_str(), &end, 10);
      if (*end || a < 0 || b < a || b >= CPU_SETSIZE) return false;
      for (long v = a; v <= b; ++v) out.push_back(int(v));
    }
    i = j + 1;
  }
  return !out.empty();
}

bool pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int d = c;
    while (d + 1 < CPU_SETSIZE && CPU_ISSET(d + 1, &set)) ++d;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (d > c) out += "-" + std::to_string(d);
    c = d;
  }
  return out;
}

std::string loadavg() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[128] = {};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
  std::fclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void set_nodelay(int fd) {
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) die("TCP_NODELAY");
}

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) die("O_NONBLOCK");
}

// ---- shared memory between the server and the reader processes ----

struct alignas(64) ReaderSlot {
  std::atomic<u64> received;     // complete messages read
  std::atomic<u64> recv_calls;   // recv calls
  std::atomic<u64> ack_sends;    // ack send calls
  std::atomic<u64> ack_blocked;  // ack sends that would have blocked / partial
  std::atomic<u64> epoll_calls;  // epoll_wait calls
  std::atomic<u64> max_lat_ns;   // in the measured window
  std::atomic<int> state;        // 0 starting, 1 connected, 2 done, -1 failed
};

struct alignas(64) Shared {
  std::atomic<int> port;   // listening port, 0 until it listens
  std::atomic<int> phase;  // 0 warm-up, 1 measured window, 2 after
  std::atomic<int> stop;   // readers: leave when idle
  std::atomic<int> connected;
};

struct Layout {
  Shared* sh;
  ReaderSlot* slots;
  std::atomic<u64>* hist;  // readers x (kBuckets + 1)
  size_t bytes;
};

Layout map_shared(int readers) {
  size_t a = (sizeof(Shared) + 63) & ~size_t(63);
  size_t b = sizeof(ReaderSlot) * size_t(readers);
  size_t c = sizeof(std::atomic<u64>) * size_t(kBuckets + 1) * size_t(readers);
  size_t total = a + b + c;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  char* base = static_cast<char*>(p);
  Layout l;
  l.sh = new (base) Shared();
  l.slots = reinterpret_cast<ReaderSlot*>(base + a);
  for (int i = 0; i < readers; ++i) new (&l.slots[i]) ReaderSlot();
  l.hist = reinterpret_cast<std::atomic<u64>*>(base + a + b);
  for (size_t i = 0; i < size_t(kBuckets + 1) * size_t(readers); ++i)
    new (&l.hist[i]) std::atomic<u64>(0);
  l.bytes = total;
  return l;
}

struct Config {
  int connections = 200;
  long rate = 1000;  // events/s, 0 = back to back
  double seconds = 5;
  int writers = 2;
  std::string server_cpus_text = "-", reader_cpus_text = "-";
  std::vector<int> server_cpus, reader_cpus;
  int readers = 6;
  int ack_bytes = 26;
  int msg_bytes = 67;
};

// ---- reader process ----

struct ReaderConn {
  int fd = -1;
  int have = 0;  // bytes of an incomplete message kept from the last recv
  std::vector<char> left;
};

[[noreturn]] void reader_main(int r, const Config& cfg, Layout l, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  ReaderSlot& slot = l.slots[r];
  std::atomic<u64>* hist = l.hist + size_t(r) * size_t(kBuckets + 1);
  if (!cfg.reader_cpus.empty()) {
    std::vector<int> one{cfg.reader_cpus[size_t(r) % cfg.reader_cpus.size()]};
    if (!pin(one)) {
      slot.state.store(-1);
      _exit(1);
    }
  }
  u64 give_up = now_ns() + 30 * kNsPerSec;
  int port = 0;
  while ((port = l.sh->port.load(std::memory_order_acquire)) == 0) {
    if (now_ns() > give_up) _exit(1);
    usleep(1000);
  }

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) _exit(1);
  std::vector<ReaderConn> conns;
  for (int i = r; i < cfg.connections; i += cfg.readers) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) _exit(1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      slot.state.store(-1);
      _exit(1);
    }
    set_nodelay(fd);
    set_nonblocking(fd);
    ReaderConn c;
    c.fd = fd;
    c.left.resize(size_t(cfg.msg_bytes));
    conns.push_back(std::move(c));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev) != 0) _exit(1);
  }
  slot.state.store(1);
  l.sh->connected.fetch_add(1);

  const size_t msg = size_t(cfg.msg_bytes);
  const size_t cap = 256 * 1024;
  std::vector<char> buf(cap + msg);
  std::vector<char> acks(64 * 1024, 0);
  size_t open = conns.size();
  u64 max_lat = 0;
  std::vector<epoll_event> evs(256);

  while (open > 0) {
    int n = epoll_wait(ep, evs.data(), int(evs.size()), 100);
    bump(slot.epoll_calls);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (n == 0 && l.sh->stop.load(std::memory_order_relaxed)) break;
    for (int k = 0; k < n; ++k) {
      ReaderConn& c = conns[evs[k].data.u64];
      if (c.fd < 0) continue;
      for (;;) {
        std::memcpy(buf.data(), c.left.data(), size_t(c.have));
        size_t room = cap;  // after the kept bytes
        ssize_t got = recv(c.fd, buf.data() + c.have, room, MSG_DONTWAIT);
        bump(slot.recv_calls);
        if (got > 0) {
          u64 now = now_ns();
          bool measuring = l.sh->phase.load(std::memory_order_relaxed) == 1;
          size_t total = size_t(c.have) + size_t(got);
          size_t m = total / msg;
          if (measuring) {
            for (size_t j = 0; j < m; ++j) {
              u64 ts;
              std::memcpy(&ts, buf.data() + j * msg, sizeof ts);
              u64 lat = now > ts ? now - ts : 0;
              u64 b = lat / 1000;
              if (b > u64(kBuckets)) b = kBuckets;
              bump(hist[b]);
              if (lat > max_lat) {
                max_lat = lat;
                slot.max_lat_ns.store(lat, std::memory_order_relaxed);
              }
            }
          }
          bump(slot.received, m);
          c.have = int(total - m * msg);
          std::memcpy(c.left.data(), buf.data() + m * msg, size_t(c.have));
          if (m > 0 && cfg.ack_bytes > 0) {
            size_t want = m * size_t(cfg.ack_bytes);
            while (want > 0) {
              size_t chunk = std::min(want, acks.size());
              ssize_t s = send(c.fd, acks.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
              bump(slot.ack_sends);
              if (s < 0 || size_t(s) < chunk) {
                bump(slot.ack_blocked);  // the server does not frame acks
                break;
              }
              want -= chunk;
            }
          }
          if (size_t(got) < room) break;  // drained
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else if (got < 0 && errno == EINTR) {
          continue;
        } else {  // EOF or reset: the server is done
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          close(c.fd);
          c.fd = -1;
          --open;
          break;
        }
      }
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
  slot.state.store(2);
  _exit(0);
}

// ---- server side ----

std::atomic<u64> g_events{0};      // events issued by the producer clock
std::atomic<uint32_t> g_futex{0};  // changes with every issue, for waiting
std::atomic<int> g_stop{0};
std::atomic<int> g_errors{0};

long futex_wait(std::atomic<uint32_t>* a, uint32_t expected, long ns) {
  timespec ts{0, ns};
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(a), FUTEX_WAIT_PRIVATE, expected, &ts,
                 nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* a) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

struct ServerConn {
  int fd = -1;
  u64 sent = 0;    // complete messages
  int off = 0;     // bytes of the current message already out
  u64 cur_ts = 0;  // send time of the current message
  bool blocked = false;
  bool dead = false;
};

struct alignas(64) WriterStats {
  std::atomic<u64> sent{0};         // complete messages
  std::atomic<u64> sends{0};        // send calls
  std::atomic<u64> would_block{0};  // sends that would block or went out only in part
  std::atomic<u64> ack_recvs{0};    // recv calls for acks
  std::atomic<u64> ack_bytes{0};
  std::atomic<u64> epoll_calls{0};
  std::atomic<u64> rounds{0};
};

struct Writer {
  std::vector<ServerConn> conns;
  int ep = -1;
  int blocked = 0;
  WriterStats st;
  std::thread th;
  clockid_t cpu_clock{};
  std::atomic<int> ready{0};
};

class WriterLoop {
 public:
  WriterLoop(Writer& w, const Config& cfg)
      : w_(w), cfg_(cfg), msg_(size_t(cfg.msg_bytes), 'x'), buf_(64 * 1024), evs_(512) {}

  void run() {
    if (cfg_.rate > 0)
      paced();
    else
      back_to_back();
  }

 private:
  // true when the message went out whole
  bool send_one(ServerConn& c) {
    if (c.off == 0) c.cur_ts = now_ns();
    std::memcpy(msg_.data(), &c.cur_ts, sizeof c.cur_ts);
    ssize_t n =
        send(c.fd, msg_.data() + c.off, msg_.size() - size_t(c.off), MSG_DONTWAIT | MSG_NOSIGNAL);
    bump(w_.st.sends);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        bump(w_.st.would_block);
        block(c);
      } else if (errno != EINTR) {
        kill_conn(c);
      }
      return false;
    }
    c.off += int(n);
    if (size_t(c.off) < msg_.size()) {
      bump(w_.st.would_block);
      block(c);
      return false;
    }
    c.off = 0;
    ++c.sent;
    bump(w_.st.sent);
    return true;
  }

  void block(ServerConn& c) {
    if (c.blocked) return;
    c.blocked = true;
    ++w_.blocked;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = u64(&c - w_.conns.data());
    epoll_ctl(w_.ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void unblock(ServerConn& c) {
    if (!c.blocked) return;
    c.blocked = false;
    --w_.blocked;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = u64(&c - w_.conns.data());
    epoll_ctl(w_.ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void kill_conn(ServerConn& c) {
    if (c.dead) return;
    if (c.blocked) {
      c.blocked = false;
      --w_.blocked;
    }
    c.dead = true;
    epoll_ctl(w_.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    g_errors.fetch_add(1);
  }

  // Reads acks and notes writability; returns the number of ready connections.
  int poll(int timeout_ms) {
    int n = epoll_wait(w_.ep, evs_.data(), int(evs_.size()), timeout_ms);
    bump(w_.st.epoll_calls);
    if (n <= 0) return 0;
    for (int k = 0; k < n; ++k) {
      ServerConn& c = w_.conns[evs_[k].data.u64];
      if (c.dead) continue;
      uint32_t e = evs_[k].events;
      if (e & EPOLLOUT) unblock(c);
      if (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        for (;;) {
          ssize_t got = recv(c.fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
          bump(w_.st.ack_recvs);
          if (got > 0) {
            bump(w_.st.ack_bytes, u64(got));
            if (size_t(got) < buf_.size()) break;  // drained
          } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
          } else if (got < 0 && errno == EINTR) {
            continue;
          } else {
            kill_conn(c);
            break;
          }
        }
      }
    }
    return n;
  }

  void paced() {
    while (!g_stop.load(std::memory_order_relaxed)) {
      uint32_t fw = g_futex.load(std::memory_order_acquire);
      u64 target = g_events.load(std::memory_order_acquire);
      bool behind = false;
      for (auto& c : w_.conns) {
        if (c.dead) continue;
        while (c.sent < target && !c.blocked)
          if (!send_one(c)) break;
        if (c.sent < target) behind = true;
      }
      bump(w_.st.rounds);
      poll(0);
      if (!behind) {
        if (g_events.load(std::memory_order_acquire) == target)
          futex_wait(&g_futex, fw, 50 * 1000 * 1000);
        continue;
      }
      // Behind only on connections waiting for EPOLLOUT: wait for them, but
      // not past the next event by much.
      bool can_send = false;
      for (auto& c : w_.conns)
        if (!c.dead && !c.blocked && c.sent < target) can_send = true;
      if (!can_send && g_events.load(std::memory_order_acquire) == target) poll(1);
    }
  }

  void back_to_back() {
    while (!g_stop.load(std::memory_order_relaxed)) {
      bool any = false;
      for (auto& c : w_.conns) {
        if (c.dead || c.blocked) continue;
        any = true;
        send_one(c);
      }
      bump(w_.st.rounds);
      poll(0);
      if (!any) poll(10);
    }
  }

  Writer& w_;
  const Config& cfg_;
  std::vector<char> msg_;
  std::vector<char> buf_;
  std::vector<epoll_event> evs_;
};

struct Snap {
  u64 t = 0;
  u64 server_cpu = 0;
  u64 writer_cpu = 0;
  u64 reader_cpu = 0;
  u64 events = 0;
  u64 sent = 0, sends = 0, would_block = 0, ack_recvs = 0, ack_bytes = 0, epoll = 0;
  u64 b2b_expected = 0;  // sum over writers of rounds x connections
  u64 min_rounds = 0, max_rounds = 0;
  u64 received = 0, r_recv = 0, r_ack_sends = 0, r_ack_blocked = 0, r_epoll = 0;
};

Snap snapshot(std::vector<Writer>& ws, const Layout& l, const std::vector<clockid_t>& reader_clocks,
              int readers) {
  Snap s;
  s.t = now_ns();
  s.server_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  for (auto& w : ws) s.writer_cpu += clock_ns(w.cpu_clock);
  for (clockid_t c : reader_clocks) s.reader_cpu += clock_ns(c);
  s.events = g_events.load();
  s.min_rounds = ~u64(0);
  for (auto& w : ws) {
    s.sent += w.st.sent.load(std::memory_order_relaxed);
    s.sends += w.st.sends.load(std::memory_order_relaxed);
    s.would_block += w.st.would_block.load(std::memory_order_relaxed);
    s.ack_recvs += w.st.ack_recvs.load(std::memory_order_relaxed);
    s.ack_bytes += w.st.ack_bytes.load(std::memory_order_relaxed);
    s.epoll += w.st.epoll_calls.load(std::memory_order_relaxed);
    u64 r = w.st.rounds.load(std::memory_order_relaxed);
    s.b2b_expected += r * w.conns.size();
    s.min_rounds = std::min(s.min_rounds, r);
    s.max_rounds = std::max(s.max_rounds, r);
  }
  for (int i = 0; i < readers; ++i) {
    ReaderSlot& r = l.slots[i];
    s.received += r.received.load(std::memory_order_relaxed);
    s.r_recv += r.recv_calls.load(std::memory_order_relaxed);
    s.r_ack_sends += r.ack_sends.load(std::memory_order_relaxed);
    s.r_ack_blocked += r.ack_blocked.load(std::memory_order_relaxed);
    s.r_epoll += r.epoll_calls.load(std::memory_order_relaxed);
  }
  return s;
}

void usage() {
  std::fprintf(stderr,
               "usage: socket_fanout_floor [connections=200] [events/s=1000, 0 = back to back]\n"
               "           [seconds=5] [writer threads=2] [server cpus] [reader cpus]\n"
               "           [reader processes=6] [ack bytes=26] [message bytes=67]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  auto arg = [&](int i) -> const char* { return argc > i ? argv[i] : nullptr; };
  auto num = [&](int i, long def, long lo, long hi) -> long {
    const char* s = arg(i);
    if (!s || !*s || std::strcmp(s, "-") == 0) return def;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*end || v < lo || v > hi) {
      usage();
      std::exit(2);
    }
    return v;
  };
  if (argc > 10) {
    usage();
    return 2;
  }
  cfg.connections = int(num(1, 200, 1, 60000));
  cfg.rate = num(2, 1000, 0, 100000000);
  if (arg(3)) {
    char* end = nullptr;
    cfg.seconds = std::strtod(arg(3), &end);
    if (*end || cfg.seconds <= 0 || cfg.seconds > 3600) {
      usage();
      return 2;
    }
  }
  cfg.writers = int(num(4, 2, 1, 1024));
  if (arg(5)) cfg.server_cpus_text = arg(5);
  if (arg(6)) cfg.reader_cpus_text = arg(6);
  if (!parse_cpus(cfg.server_cpus_text, cfg.server_cpus) ||
      !parse_cpus(cfg.reader_cpus_text, cfg.reader_cpus)) {
    usage();
    return 2;
  }
  cfg.readers = int(num(7, 6, 1, 1024));
  cfg.ack_bytes = int(num(8, 26, 0, 65536));
  cfg.msg_bytes = int(num(9, 67, 8, 65536));
  cfg.writers = std::min(cfg.writers, cfg.connections);
  cfg.readers = std::min(cfg.readers, cfg.connections);

  signal(SIGPIPE, SIG_IGN);
  std::string load_at_start = loadavg();
  Layout l = map_shared(cfg.readers);

  // Readers first, before any socket exists.
  pid_t self = getpid();
  std::vector<pid_t> kids;
  for (int r = 0; r < cfg.readers; ++r) {
    pid_t p = fork();
    if (p < 0) die("fork");
    if (p == 0) reader_main(r, cfg, l, self);
    kids.push_back(p);
  }
  auto kill_kids = [&] {
    for (pid_t p : kids)
      if (p > 0) kill(p, SIGKILL);
    for (pid_t p : kids)
      if (p > 0) waitpid(p, nullptr, 0);
  };

  if (!pin(cfg.server_cpus)) {
    std::fprintf(stderr, "socket_fanout_floor: cannot pin the server to %s\n",
                 cfg.server_cpus_text.c_str());
    kill_kids();
    return 1;
  }

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(lfd, 4096) != 0) die("listen");
  socklen_t alen = sizeof a;
  if (getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) die("getsockname");
  l.sh->port.store(ntohs(a.sin_port), std::memory_order_release);

  std::vector<Writer> ws(size_t(cfg.writers));
  for (int i = 0; i < cfg.connections; ++i) {
    pollfd pfd{lfd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, 30000);
    if (pr <= 0) {
      std::fprintf(stderr, "socket_fanout_floor: only %d of %d connections came\n", i,
                   cfg.connections);
      kill_kids();
      return 1;
    }
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    set_nodelay(fd);
    set_nonblocking(fd);
    ServerConn c;
    c.fd = fd;
    ws[size_t(i % cfg.writers)].conns.push_back(c);
  }
  close(lfd);
  {
    u64 give_up = now_ns() + 30 * kNsPerSec;
    while (l.sh->connected.load() < cfg.readers) {
      if (now_ns() > give_up) {
        std::fprintf(stderr, "socket_fanout_floor: readers did not all connect\n");
        kill_kids();
        return 1;
      }
      usleep(1000);
    }
  }
  for (auto& w : ws) {
    w.ep = epoll_create1(EPOLL_CLOEXEC);
    if (w.ep < 0) die("epoll_create1");
    for (size_t i = 0; i < w.conns.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (epoll_ctl(w.ep, EPOLL_CTL_ADD, w.conns[i].fd, &ev) != 0) die("epoll_ctl");
    }
  }

  std::vector<clockid_t> reader_clocks;
  for (pid_t p : kids) {
    clockid_t c;
    if (clock_getcpuclockid(p, &c) == 0) reader_clocks.push_back(c);
  }
  for (auto& w : ws) {
    w.th = std::thread([&w, &cfg] {
      w.ready.store(1);
      WriterLoop(w, cfg).run();
    });
    if (pthread_getcpuclockid(w.th.native_handle(), &w.cpu_clock) != 0)
      die("pthread_getcpuclockid");
  }
  for (auto& w : ws)
    while (!w.ready.load()) usleep(100);

  // Producer clock and phases.
  const u64 t_start = now_ns() + 1000000;  // 1 ms from now
  const u64 warm_end = t_start + kNsPerSec;
  const u64 win_ns = u64(cfg.seconds * double(kNsPerSec));
  const u64 win_end = warm_end + win_ns;
  Snap s0, s1;
  int phase = 0;
  if (cfg.rate == 0) {
    // Back to back: writers need no clock; they are let go by this event.
    g_events.store(1, std::memory_order_release);
    g_futex.fetch_add(1, std::memory_order_release);
  }
  sleep_until(t_start);
  u64 issued = 0;
  for (;;) {
    u64 now = now_ns();
    u64 next = ~u64(0);
    if (cfg.rate > 0) {
      u64 due = (now - t_start) * u64(cfg.rate) / kNsPerSec + 1;
      if (now >= t_start && due > issued) {
        issued = due;
        g_events.store(issued, std::memory_order_release);
        g_futex.fetch_add(1, std::memory_order_release);
        futex_wake_all(&g_futex);
      }
      // first event time past 'issued'
      next = t_start + (issued * kNsPerSec + u64(cfg.rate) - 1) / u64(cfg.rate);
    }
    if (phase == 0 && now >= warm_end) {
      s0 = snapshot(ws, l, reader_clocks, cfg.readers);
      l.sh->phase.store(1, std::memory_order_relaxed);
      phase = 1;
    }
    if (phase == 1 && now >= win_end) {
      l.sh->phase.store(2, std::memory_order_relaxed);
      s1 = snapshot(ws, l, reader_clocks, cfg.readers);
      break;
    }
    next = std::min(next, phase == 0 ? warm_end : win_end);
    sleep_until(next);
  }

  // Shutdown: writers stop, sockets close, readers see EOF and leave.
  g_stop.store(1);
  g_futex.fetch_add(1);
  futex_wake_all(&g_futex);
  for (auto& w : ws) w.th.join();
  l.sh->stop.store(1);
  for (auto& w : ws) {
    for (auto& c : w.conns) close(c.fd);
    close(w.ep);
  }
  bool kids_ok = true;
  {
    u64 give_up = now_ns() + 10 * kNsPerSec;
    size_t left = kids.size();
    while (left > 0) {
      for (auto& p : kids) {
        if (p <= 0) continue;
        int st = 0;
        pid_t q = waitpid(p, &st, WNOHANG);
        if (q == p) {
          if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) kids_ok = false;
          p = 0;
          --left;
        }
      }
      if (left == 0) break;
      if (now_ns() > give_up) {
        std::fprintf(stderr, "socket_fanout_floor: %zu reader(s) did not leave; killing\n", left);
        kids_ok = false;
        kill_kids();
        break;
      }
      usleep(2000);
    }
  }

  // ---- results ----
  const double secs = double(s1.t - s0.t) / 1e9;
  const u64 events = s1.events - s0.events;
  const u64 made = s1.sent - s0.sent;
  const u64 received = s1.received - s0.received;
  const u64 expected =
      cfg.rate > 0 ? events * u64(cfg.connections) : s1.b2b_expected - s0.b2b_expected;
  const double server_cores = double(s1.server_cpu - s0.server_cpu) / 1e9 / secs;
  const double writer_cores = double(s1.writer_cpu - s0.writer_cpu) / 1e9 / secs;
  const double reader_cores = double(s1.reader_cpu - s0.reader_cpu) / 1e9 / secs;
  const double per_delivery_us =
      made ? double(s1.server_cpu - s0.server_cpu) / 1e3 / double(made) : 0;
  const double writer_per_delivery_us =
      made ? double(s1.writer_cpu - s0.writer_cpu) / 1e3 / double(made) : 0;
  const double reader_per_delivery_us =
      received ? double(s1.reader_cpu - s0.reader_cpu) / 1e3 / double(received) : 0;

  std::vector<u64> h(size_t(kBuckets + 1), 0);
  u64 samples = 0, max_ns = 0;
  for (int r = 0; r < cfg.readers; ++r) {
    const std::atomic<u64>* hr = l.hist + size_t(r) * size_t(kBuckets + 1);
    for (int b = 0; b <= kBuckets; ++b) {
      u64 v = hr[b].load(std::memory_order_relaxed);
      h[size_t(b)] += v;
      samples += v;
    }
    max_ns = std::max(max_ns, l.slots[r].max_lat_ns.load(std::memory_order_relaxed));
  }
  auto pct = [&](double q) -> double {  // upper edge of the bucket, in us
    if (samples == 0) return 0;
    u64 want = u64(q * double(samples));
    if (want == 0) want = 1;
    u64 acc = 0;
    for (int b = 0; b <= kBuckets; ++b) {
      acc += h[size_t(b)];
      if (acc >= want) return b == kBuckets ? double(kBuckets) : double(b + 1);
    }
    return double(kBuckets);
  };
  auto per = [&](u64 n) { return made ? double(n) / double(made) : 0.0; };

  std::printf(
      "socket_fanout_floor: %d connections, %s, %.1f s measured after a 1 s warm-up\n",
      cfg.connections,
      cfg.rate > 0 ? (std::to_string(cfg.rate) + " events/s").c_str() : "events back to back",
      secs);
  std::printf("  %d writer threads, %d reader processes, message %d B, ack %d B%s\n", cfg.writers,
              cfg.readers, cfg.msg_bytes, cfg.ack_bytes,
              cfg.ack_bytes ? " per message" : " (no acks)");
  std::printf("  cpus: server %s (allowed %s), readers %s; nproc %ld; load average at start %s\n",
              cfg.server_cpus_text.c_str(), allowed_cpus().c_str(), cfg.reader_cpus_text.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), load_at_start.c_str());
  if (cfg.rate > 0)
    std::printf("events sent: %" PRIu64 " (%.0f/s)\n", events, double(events) / secs);
  else
    std::printf("events sent (rounds per writer thread): %" PRIu64 " to %" PRIu64 "\n",
                s1.min_rounds - s0.min_rounds, s1.max_rounds - s0.max_rounds);
  std::printf("deliveries: made %" PRIu64 " / expected %" PRIu64 " (%.2f%%), read %" PRIu64
              "; %.0f deliveries/s\n",
              made, expected, expected ? 100.0 * double(made) / double(expected) : 0.0, received,
              double(made) / secs);
  std::printf("latency send->read (%" PRIu64
              " samples, 1 us buckets): p50 %.0f us, p99 %.0f us, "
              "p99.9 %.0f us, max %.1f us\n",
              samples, pct(0.50), pct(0.99), pct(0.999), double(max_ns) / 1e3);
  std::printf("cpu cores: server %.3f (writer threads %.3f), readers %.3f\n", server_cores,
              writer_cores, reader_cores);
  std::printf("cpu per delivery: server %.3f us (writer threads %.3f us), readers %.3f us\n",
              per_delivery_us, writer_per_delivery_us, reader_per_delivery_us);
  std::printf("sends that would have blocked: %" PRIu64
              "; reader ack sends that would have "
              "blocked: %" PRIu64 "\n",
              s1.would_block - s0.would_block, s1.r_ack_blocked - s0.r_ack_blocked);
  std::printf(
      "per delivery: server send %.3f, ack recv %.3f, epoll_wait %.3f, ack bytes %.1f; "
      "readers recv %.3f, ack send %.3f, epoll_wait %.3f\n",
      per(s1.sends - s0.sends), per(s1.ack_recvs - s0.ack_recvs), per(s1.epoll - s0.epoll),
      per(s1.ack_bytes - s0.ack_bytes), per(s1.r_recv - s0.r_recv),
      per(s1.r_ack_sends - s0.r_ack_sends), per(s1.r_epoll - s0.r_epoll));
  int errors = g_errors.load();
  if (errors) std::printf("connections lost: %d\n", errors);
  std::printf(
      "RESULT conns=%d rate=%ld writers=%d readers=%d ack=%d msg=%d secs=%.3f events=%" PRIu64
      " made=%" PRIu64 " expected=%" PRIu64 " read=%" PRIu64
      " dps=%.0f p50_us=%.0f p99_us=%.0f max_us=%.1f server_cores=%.3f writer_cores=%.3f"
      " reader_cores=%.3f server_us_per_delivery=%.3f would_block=%" PRIu64 "\n",
      cfg.connections, cfg.rate, cfg.writers, cfg.readers, cfg.ack_bytes, cfg.msg_bytes, secs,
      cfg.rate > 0 ? events : s1.max_rounds - s0.max_rounds, made, expected, received,
      double(made) / secs, pct(0.5), pct(0.99), double(max_ns) / 1e3, server_cores, writer_cores,
      reader_cores, per_delivery_us, s1.would_block - s0.would_block);
  std::fflush(stdout);
  munmap(l.sh, l.bytes);
  return (kids_ok && errors == 0 && made > 0) ? 0 : 1;
}
