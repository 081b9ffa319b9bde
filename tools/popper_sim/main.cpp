// vorelin-popper-sim: a popper board on this computer. It speaks the boards' HTTP routes (hit,
// reset, status, channels, test, and the firmware update's ota and ota/status), keeps the plates'
// state, logs one line per request with the plates after it, and can be told to misbehave the
// ways real boards do. Shooters without plates use it to try the steel modes; tests start it on
// a free loopback port and read the port from the first line.
#include <csignal>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "board.h"
#include "common/json_rules.h"

namespace {

const char* kUsage =
    "Pakai: vorelin-popper-sim [--port N] [--host ALAMAT] [--channels N] [--v1] [--disconnected N[,N...]]\n"
    "                          [--delay MS] [--hang] [--fail-rate P] [--seed N]\n"
    "                          [--answer normal|not-json|huge|endless] [--id TEKS] [--fw VERSI] [--reboot-ms MS]\n"
    "                          [--status-reply JSON]\n"
    "Papan popper tiruan. Baris pertama keluaran: \"PORT <n>\"; lalu satu baris per permintaan beserta\n"
    "keadaan plat sesudahnya (tegak, ROBOH, putus).\n"
    "  --port N          port TCP (0 = port bebas, bawaan 0)\n"
    "  --host ALAMAT     alamat yang didengar (bawaan 127.0.0.1)\n"
    "  --channels N      jumlah channel/plat, 1..32 (bawaan 4)\n"
    "  --v1              firmware versi 1: satu channel, /status tanpa \"channels\"\n"
    "  --disconnected N  channel N tidak tersambung: /hit dan /reset?ch=N menjawab 409\n"
    "  --delay MS        tunda setiap jawaban MS milidetik\n"
    "  --hang            tidak pernah menjawab\n"
    "  --fail-rate P     jawab 500 dengan peluang P (0..1)\n"
    "  --answer JENIS    not-json, huge (16 MiB) atau endless (tak pernah selesai) untuk setiap permintaan\n"
    "  --reboot-ms MS    lama papan memulai ulang setelah pembaruan firmware (bawaan 1500)\n"
    "  --status-reply T  jawab GET /status dengan teks T apa adanya (firmware lain)\n";

int fail(const std::string& message) {
  std::cerr << "vorelin-popper-sim: " << message << "\n" << kUsage;
  return 2;
}

bool parse_int(const std::string& text, int lo, int hi, int& out) {
  auto v = common::parse_int_text(text);
  if (!v || *v < lo || *v > hi) return false;
  out = static_cast<int>(*v);
  return true;
}

bool parse(int argc, char** argv, popper_sim::Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return error = a + " butuh nilai", false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") return false;
    if (a == "--v1") {
      o.v1 = true;
    } else if (a == "--hang") {
      o.hang = true;
    } else if (!value(v)) {
      return false;
    } else if (a == "--port") {
      if (!parse_int(v, 0, 65535, o.port)) return error = "port tidak sah: " + v, false;
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--channels") {
      if (!parse_int(v, 1, 32, o.channels)) return error = "jumlah channel tidak sah: " + v, false;
    } else if (a == "--disconnected") {
      std::stringstream list(v);
      for (std::string item; std::getline(list, item, ',');) {
        int ch = 0;
        if (!parse_int(item, 1, 32, ch)) return error = "channel tidak sah: " + item, false;
        o.disconnected.insert(ch);
      }
    } else if (a == "--delay") {
      if (!parse_int(v, 0, 3600000, o.delay_ms)) return error = "delay tidak sah: " + v, false;
    } else if (a == "--fail-rate") {
      char* end = nullptr;
      o.fail_rate = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(o.fail_rate >= 0.0 && o.fail_rate <= 1.0))
        return error = "fail-rate harus 0..1: " + v, false;
    } else if (a == "--seed") {
      int seed = 0;
      if (!parse_int(v, 0, 2147483647, seed)) return error = "seed tidak sah: " + v, false;
      o.seed = static_cast<std::uint32_t>(seed);
    } else if (a == "--answer") {
      if (v == "normal")
        o.answer = popper_sim::Answer::Normal;
      else if (v == "not-json")
        o.answer = popper_sim::Answer::NotJson;
      else if (v == "huge")
        o.answer = popper_sim::Answer::Huge;
      else if (v == "endless")
        o.answer = popper_sim::Answer::Endless;
      else
        return error = "jenis jawaban tidak dikenal: " + v, false;
    } else if (a == "--id") {
      o.id = v;
    } else if (a == "--fw") {
      o.fw = v;
    } else if (a == "--status-reply") {
      o.status_reply = v;
    } else if (a == "--reboot-ms") {
      if (!parse_int(v, 0, 600000, o.reboot_ms)) return error = "reboot-ms tidak sah: " + v, false;
    } else {
      return error = "opsi tidak dikenal: " + a, false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  popper_sim::Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
    if (error.empty()) {
      std::cout << kUsage;
      return 0;
    }
    return fail(error);
  }

  // SIGTERM/SIGINT are taken by one thread; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  // Room for requests held by --hang or --delay without starving the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  const int port = o.port == 0 ? server.bind_to_any_port(o.host) : (server.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) return fail("tidak bisa mendengar di " + o.host + ":" + std::to_string(o.port));
  if (o.id.empty()) o.id = "popper-sim-" + std::to_string(port);

  popper_sim::Board board(o);
  board.install(server);
  // Not a board route: one request to it before the port is announced runs the server library's
  // first-use set-up while nothing else is in flight.
  server.Get("/_siap", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  std::thread listener([&] {
    server.listen_after_bind();
    ::kill(::getpid(), SIGTERM);  // listening ended by itself: end the way a signal would
  });
  httplib::Client self(o.host == "0.0.0.0" ? "127.0.0.1" : o.host, port);
  self.set_connection_timeout(5, 0);
  self.set_read_timeout(5, 0);
  self.Get("/_siap");

  std::cout << "PORT " << port << std::endl;
  std::cout << "vorelin-popper-sim: papan " << o.id << " ("
            << (o.v1 ? "firmware v1, 1 channel" : std::to_string(o.channels) + " channel") << ") di http://" << o.host
            << ":" << port << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  board.shut_down();
  server.stop();
  listener.join();
  return 0;
}
