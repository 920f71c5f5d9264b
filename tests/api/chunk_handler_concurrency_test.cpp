/*
 * Drives the chunk API over loopback HTTP from several threads at once against one shared store:
 * small chunks through token, address and size-limit middlewares in the first test, large
 * direct-write uploads in the second. Each test wires store, handler, router and server in that
 * order, starts its client threads, and joins them before it reads what they recorded. The threads
 * share the server and either an atomic counter or a vector in which each has its own slot, so the
 * tests need no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/chunk_handler.h"
#include "api/middleware.h"
#include "api/router.h"
#include "storage/chunk_store.h"
#include "testing/fake_http.h"
#include "testing/test_util.h"

namespace bx::api {
namespace {

// Many clients at once through the whole chain, every optional middleware
// installed, against one store: each client's own chunks come back intact.
TEST(HandlerConcurrencyTest, ParallelClientsThroughTheFullChain) {
  bx::testing::TempDir dir;
  auto store = std::make_shared<storage::ChunkStore>(dir.path(), 0);
  ASSERT_FALSE(store->Init().Failed());
  StorageHTTPHandler api(store);
  api::Router router = api::BuildInternalRouter();
  router.Use(api::AuthMiddleware("tok"));
  router.Use(api::IPWhitelistMiddleware({"127.0.0.1"}));
  // The limit is 1 MiB, while the largest body sent here is 1000 + 3 * 100 + 9 = 1309 bytes, so no
  // request should meet it.
  router.Use(api::RequestSizeLimitMiddleware(1 << 20));
  api.RegisterRoutes(router);
  // Declared last, so it is destroyed first, before the handler object and the store behind its
  // routes.
  bx::testing::LoopbackServer server(router.BuildHandler());

  const int kClients = 4;
  const int kRounds = 10;
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer tok"}};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
        // Length and letter both depend on the client: client 2 in round 3 sends 1203 times 'c'. A
        // reply mixed up with another client's, or another round's, differs in size or content.
        const std::string data(1000 + c * 100 + i, static_cast<char>('a' + c));
        auto check = [&](const bx::testing::HttpReply& r, int status) {
          if (r.status != status) {
            ++failures;
            ADD_FAILURE() << id << ": " << r.status << " " << r.body;
          }
        };
        check(server.Do("POST", "/internal/chunk/write?chunk_id=" + id + "&file_id=f", data, auth),
              200);
        bx::testing::HttpReply r = server.Do("GET", "/internal/chunk/read/" + id, "", auth);
        check(r, 200);
        EXPECT_EQ(r.body, data);
        // Works on a copy, since the auth map is shared by all the threads and must stay
        // unchanged.
        auto ranged = auth;
        ranged["Range"] = "bytes=10-19";
        r = server.Do("GET", "/internal/chunk/read/" + id, "", ranged);
        check(r, 206);
        EXPECT_EQ(r.body, data.substr(10, 10));
        check(server.Do("GET", "/internal/status", "", auth), 200);
        // Sent without the token while authorised requests are in flight, so it must be refused
        // whatever the other clients are doing.
        check(server.Do("GET", "/internal/status"), 401);
        // Rounds 0, 2, 4, 6 and 8 delete their chunk, so each client leaves five of its ten
        // behind.
        if (i % 2 == 0) check(server.Do("DELETE", "/internal/chunk/delete/" + id, "", auth), 200);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 clients * 10 rounds / 2 = 20 chunks left.
  EXPECT_EQ(store->GetChunkCount(), kClients * kRounds / 2);
}

// Large uploads at once, each past its first 8 MiB written to the device a
// block at a time on helper threads while its next block arrives (here
// whatever the number under way): every chunk comes back as sent.
TEST(HandlerConcurrencyTest, LargeUploadsWrittenDirectlyAtOnce) {
  bx::testing::TempDir dir;
  auto store = std::make_shared<storage::ChunkStore>(
      dir.path(), 0, storage::StoreOptions{.DirectWriteUploads = 1});
  ASSERT_FALSE(store->Init().Failed());
  StorageHTTPHandler api(store);
  api::Router router = api::BuildInternalRouter();
  api.RegisterRoutes(router);
  bx::testing::LoopbackServer server(router.BuildHandler());

  const int kClients = 3;
  std::vector<std::string> bodies;
  for (int c = 0; c < kClients; ++c) {
    // The sizes are 9 MiB plus 0, 4097 and 8194 bytes, so the bodies end at different places
    // within a page. The seeds 20 to 22 differ too, so swapped blocks would show.
    bodies.push_back(bx::testing::RandomBytes((9 << 20) + static_cast<size_t>(c) * 4097, 20 + c));
  }
  // Sized before the threads start and never resized: each thread assigns only its own element,
  // and the join makes the values visible here.
  std::vector<int> status(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      status[c] =
          server
              .Do("POST", "/internal/chunk/write?chunk_id=big" + std::to_string(c) + "&file_id=f",
                  bodies[c])
              .status;
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(status[c], 200) << c;
    bx::testing::HttpReply r = server.Do("GET", "/internal/chunk/read/big" + std::to_string(c));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte bodies on a
    // mismatch.
    EXPECT_TRUE(r.body == bodies[c]) << "chunk " << c << " differs from its upload";
  }
}

}  // namespace
}  // namespace bx::api
