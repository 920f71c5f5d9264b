// TlsStream keeps a socket's contract: a call delivers bytes or an error,
// never both, whatever the records that arrived at once hold.
#include "net/tls_stream.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <string>

#include "testing/raw_conn.h"
#include "testing/test_certs.h"
#include "testing/test_util.h"

namespace bx::net::internal {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One accepted connection with the server's TLS handshake done, and the
// test's client at the other end.
class TlsPair {
 public:
  TlsPair() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock_(io_) {
    const testing::TestCert ca = testing::MakeTestCA("stream CA");
    const testing::TestCert leaf = testing::MakeTestCert(ca, "node", {"DNS:localhost"});
    testing::WriteAll(dir_.Join("cert.pem"), leaf.CertPem);
    testing::WriteAll(dir_.Join("key.pem"), leaf.KeyPem);
    auto ctx = TlsContext::Load(
        {.CertFile = dir_.Join("cert.pem"), .KeyFile = dir_.Join("key.pem"), .ClientCAFile = ""});
    EXPECT_TRUE(ctx) << ctx.error().Text();

    client_ = testing::RawConn::Connect(acceptor_.local_endpoint().port());
    EXPECT_NE(client_, nullptr);
    acceptor_.accept(sock_);  // the connection is already made: returns at once
    sock_.non_blocking(true);
    stream_ = std::make_unique<TlsStream>(sock_, ctx.value_or(nullptr));

    auto hello = std::async(std::launch::async, [&] {
      std::string why;
      return client_->StartTls({.CAPem = ca.CertPem}, &why) ? "" : why;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    boost::system::error_code ec;
    for (stream_->Handshake(ec); ec == asio::error::would_block; stream_->Handshake(ec)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      WaitReadable(100ms);
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(hello.get(), "");
  }

  // Sends `data` one byte per record, then the close notice, and waits
  // until all of it has arrived: the stream's next read finds every record
  // at once.
  void SendInRecordsThenCloseNotify(std::string_view data) {
    for (char c : data) ASSERT_TRUE(client_->Send(std::string(1, c)));
    client_->CloseNotify();
    WaitReadable(5s);
  }

  void WaitReadable(std::chrono::milliseconds timeout) {
    pollfd p{.fd = sock_.native_handle(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
  }

  asio::io_context& io() { return io_; }
  TlsStream& stream() { return *stream_; }

 private:
  testing::TempDir dir_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  std::unique_ptr<testing::RawConn> client_;
  std::unique_ptr<TlsStream> stream_;
};

// The bytes first, the end of the stream on the next call, and a waiter is
// told at once although the socket holds nothing more.
TEST(TlsStreamTest, BytesBeforeTheCloseNoticeComeFirstAndTheEndNext) {
  TlsPair pair;
  pair.SendInRecordsThenCloseNotify("abcdefgh");

  char buf[4096];
  boost::system::error_code ec;
  const size_t n = pair.stream().read_some(asio::buffer(buf), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "abcdefgh");
  EXPECT_TRUE(pair.stream().ReadableWithoutSocket());
  EXPECT_EQ(pair.stream().read_some(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// Beast reads a request whose records and close notice came together, and
// then sees the end of the stream.
TEST(TlsStreamTest, BeastReadsTheRequestAndThenTheEnd) {
  TlsPair pair;
  pair.SendInRecordsThenCloseNotify("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");

  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code first = asio::error::would_block;
  boost::system::error_code second = asio::error::would_block;
  http::async_read(pair.stream(), buf, req, [&](boost::system::error_code ec, size_t) {
    first = ec;
    if (ec) return;
    http::request<http::string_body> next;
    http::async_read(pair.stream(), buf, next,
                     [&](boost::system::error_code ec2, size_t) { second = ec2; });
  });
  pair.io().run_for(5s);
  EXPECT_FALSE(first) << first.message();
  EXPECT_EQ(req.target(), "/c");
  EXPECT_EQ(req.body(), "abc");
  EXPECT_EQ(second, http::error::end_of_stream) << second.message();
}

}  // namespace
}  // namespace bx::net::internal
