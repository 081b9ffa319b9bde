#include "boards/routes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <system_error>
#include <thread>
#include <vector>

#include "common/data_file.h"
#include "common/json_rules.h"
#include "web/request.h"

namespace boards {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The last live listing, shared by every caller. One caller at a time refreshes it (the leader)
// while the others answer with the previous listing at once, or, before there is any, wait for
// the leader's; so however many tabs ask, each window polls every board once and a crowd of
// listings cannot occupy the request threads. The lock covers only reading and replacing the
// record, never the board polls. A save bumps `generation`: a listing that began before it polled
// the old list and is not kept.
struct ListingCache {
  std::mutex m;
  std::condition_variable done;  // a refresh ended
  double ts = 0.0;
  std::shared_ptr<const nlohmann::ordered_json> data;
  std::uint64_t generation = 0;
  bool refreshing = false;
};

// Boards asked at once during a refresh: enough that a room of hanging boards costs about one
// status deadline, few enough to stay a handful of short threads.
constexpr std::size_t kPollThreads = 32;
// How long a caller waits for a first listing the leader is still making (boards in flight end
// within one status deadline each).
constexpr double kFirstListingWait = 3 * STATUS_TIMEOUT + 1.0;

// The value under `key` when present and not null.
const nlohmann::json* given(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

nlohmann::ordered_json listed_entry(const nlohmann::ordered_json& stored, Esp32Client& client) {
  nlohmann::ordered_json e = stored;
  std::optional<nlohmann::ordered_json> st;
  if (auto it = stored.find("id"); it != stored.end())
    if (auto id = common::to_int(*it)) st = client.status(*id);
  e["online"] = st.has_value();
  if (st) {
    auto copy = [&](const char* key, nlohmann::ordered_json fallback) {
      auto it = st->find(key);
      e[key] = it != st->end() ? *it : fallback;
    };
    copy("legacy", false);
    copy("fw", nullptr);
    copy("channel_count", nullptr);
    copy("active_channels", nullptr);
    copy("channels", nlohmann::ordered_json::array());
  }
  return e;
}

// Whether a stored board address leads back to this application: a loopback host (any spelling
// the resolver takes: "localhost", 127.x, "127.1", ::1, 0.0.0.0) with our own port. Board
// commands sent there would land on our own routes.
bool points_at_self(const std::string& ip, int own_port) {
  std::string rest = base_url(ip);
  int port = 80;
  if (rest.rfind("https://", 0) == 0) {
    port = 443;
    rest.erase(0, 8);
  } else if (rest.rfind("http://", 0) == 0) {
    rest.erase(0, 7);
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (auto colon = authority.find(':');
             colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    auto p = common::parse_int_text(port_text);
    if (!p) return false;
    port = static_cast<int>(*p);
  }
  if (port != own_port) return false;
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
           (IN6_IS_ADDR_V4MAPPED(&v6) && (v6.s6_addr[12] == 127 || (v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                                                                    v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0)));
  return false;
}

// Every stored entry with its board's live status, the boards polled side by side.
nlohmann::ordered_json poll_all(const nlohmann::ordered_json& stored, Esp32Client& client) {
  std::vector<nlohmann::ordered_json> listed(stored.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < listed.size();) listed[i] = listed_entry(stored[i], client);
  };
  {
    std::vector<std::thread> helpers;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (auto& t : threads) t.join();
      }
    } join_all{helpers};
    const std::size_t workers = std::min(kPollThreads, stored.size());
    for (std::size_t t = 1; t < workers; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // out of threads: the ones there are (and this one) do the rest
      }
    }
    work();
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& e : listed) out.push_back(std::move(e));
  return out;
}

// The stored entries as offline, for a caller that could not wait for a first listing.
nlohmann::ordered_json offline(const nlohmann::ordered_json& stored) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto e : stored) {
    e["online"] = false;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void register_routes(web::Server& server, vision::Detector& detector, Esp32Client* client,
                     std::filesystem::path devices_file, RouteOptions options) {
  auto cache = std::make_shared<ListingCache>();
  auto clock = options.clock ? options.clock : std::function<double()>(steady_seconds);
  auto file = std::make_shared<const std::filesystem::path>(std::move(devices_file));

  // The settings page; it opens on the device tab and reads `update` from the query itself. Data
  // files that were moved aside because they could not be used are listed once, here.
  server.get("/setting", [file](web::Ctx& c) {
    nlohmann::ordered_json moved = nlohmann::ordered_json::array();
    for (const auto& m : common::take_set_aside(file->parent_path()))
      moved.push_back(
          {{"nama", m.original.filename().string()}, {"pindahan", m.moved_to.string()}, {"alasan", m.reason}});
    const bool any = !moved.empty();
    c.render("setting.html", {{"ada_berkas_rusak", any}, {"berkas_rusak", std::move(moved)}});
  });

  server.get("/api/devices", [cache, clock, file, client](web::Ctx& c) {
    nlohmann::ordered_json stored = read_devices(*file);
    if (!client || web::query_param(c.req, "status") == "0") return c.json(nlohmann::ordered_json{{"devices", stored}});
    const double now = clock();
    std::uint64_t generation = 0;
    {
      std::unique_lock lk(cache->m);
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(kFirstListingWait));
      for (;;) {
        if (cache->data && (now - cache->ts < STATUS_CACHE_SECONDS || cache->refreshing)) {
          auto data = cache->data;
          lk.unlock();
          return c.json(nlohmann::ordered_json{{"devices", *data}});
        }
        if (!cache->refreshing) break;
        if (cache->done.wait_until(lk, until) == std::cv_status::timeout) {
          lk.unlock();
          return c.json(nlohmann::ordered_json{{"devices", offline(stored)}});
        }
      }
      cache->refreshing = true;
      generation = cache->generation;
    }
    nlohmann::ordered_json listed;
    try {
      listed = poll_all(stored, *client);
    } catch (...) {
      {
        std::lock_guard lk(cache->m);
        cache->refreshing = false;
      }
      cache->done.notify_all();
      throw;
    }
    {
      std::lock_guard lk(cache->m);
      cache->refreshing = false;
      if (cache->generation == generation) {
        cache->ts = now;
        cache->data = std::make_shared<const nlohmann::ordered_json>(listed);
      }
    }
    cache->done.notify_all();
    c.json(nlohmann::ordered_json{{"devices", listed}});
  });

  server.post("/api/devices", [cache, file, client, &server](web::Ctx& c) {
    // The whole list is replaced, so only a whole JSON object counts: a cut-off or garbled body
    // (or one not sent as JSON) is refused instead of saving an empty registry.
    if (!web::declared_json(c.req)) return c.fail(400, "body harus JSON (Content-Type application/json)");
    auto body = common::parse_whole_object(c.req.body);
    if (!body.object) return c.fail(400, body.refusal);
    const nlohmann::json& doc = *body.object;
    const nlohmann::json list = doc.contains("devices") ? doc["devices"] : nlohmann::json::array();
    if (!list.is_array()) return c.fail(400, ERR_DEVICES_NOT_LIST);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::vector<std::int64_t> seen;
    for (const auto& item : list) {
      nlohmann::ordered_json entry;
      if (auto refusal = build_stored_entry(item, seen, entry)) return c.fail(400, refusal->error);
      if (points_at_self(entry["ip"].get<std::string>(), server.port()))
        return c.fail(400, "alamat papan " + entry["ip"].get<std::string>() +
                               " menunjuk ke aplikasi ini sendiri: isi alamat papan popper di jaringan");
      entries.push_back(std::move(entry));
    }
    if (auto error = common::write_kept_file_atomic(*file, devices_file_text(entries), devices_file_shape)) {
      std::cerr << "[esp32] devices.json tidak tersimpan: " << *error << std::endl;
      return c.fail(500, "devices.json tidak tersimpan");
    }
    if (client) client->load_config();
    {
      std::lock_guard lk(cache->m);
      cache->data.reset();
      ++cache->generation;
    }
    c.json(nlohmann::ordered_json{{"ok", true}, {"devices", entries}});
  });

  server.post("/api/popper/reset", [&detector, client](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const nlohmann::json* device = given(*body, "device_id");
    if (!device) {
      // Everything up: trial cleared, every zone raised, every enabled board reset.
      detector.reset_trial();
      return c.json(nlohmann::ordered_json{{"ok", true}});
    }
    auto id = common::to_int(*device);
    if (!id) return c.fail(400, "device_id bukan bilangan bulat");
    std::optional<std::int64_t> channel;
    if (const nlohmann::json* ch = given(*body, "ch")) {
      channel = common::to_int(*ch);
      if (!channel) return c.fail(400, "ch bukan bilangan bulat");
    }
    if (client) client->reset(*id, channel);
    detector.raise_zones(*id, channel);
    c.json(nlohmann::ordered_json{{"ok", true}});
  });

  server.post("/api/popper/hit", [client](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const nlohmann::json* device = given(*body, "device_id");
    if (!device) return c.fail(400, "butuh device_id");
    if (client) {
      auto id = common::to_int(*device);
      if (!id) return c.fail(400, "device_id bukan bilangan bulat");
      std::optional<std::int64_t> channel = 1;
      if (auto it = body->find("ch"); it != body->end()) channel = common::to_int(*it);
      if (!channel) return c.fail(400, "ch bukan bilangan bulat");
      client->hit(*id, *channel);
    }
    c.json(nlohmann::ordered_json{{"ok", true}});
  });

  server.post("/api/popper/test", [client](web::Ctx& c) {
    auto body = web::json_object_body(c, 400);
    if (!body) return;
    const nlohmann::json* device = given(*body, "device_id");
    const nlohmann::json* ch = given(*body, "ch");
    if (!device || !ch) return c.fail(400, "butuh device_id & ch");
    std::optional<nlohmann::ordered_json> reply;
    if (client) {
      auto id = common::to_int(*device);
      auto channel = common::to_int(*ch);
      if (!id || !channel) return c.fail(400, "device_id/ch bukan bilangan bulat");
      reply = client->test(*id, *channel);
    }
    if (!reply) return c.fail(502, "device tak terjangkau");
    c.json(*reply);
  });
}

}  // namespace boards
