// The gateway against clients that misbehave, on purpose or not: uploads cut short or
// too large to hold, readers that never read, bodies left unread, text that is not
// UTF-8, malformed hosts, plain HTTP on the TLS port and packets split where the parser
// least expects them. Memory is measured on the gateway process itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "demo/demoservice.h"
#include "lib/httpserver/replybudget.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Gateway;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::StartGateway;

constexpr const char* kPath = "/vantor/getBaseGoodsStandClassify";
constexpr std::size_t kMiB = 1 << 20;
// Multipart bytes the endpoint holds in memory; a file part beyond it goes to a file.
constexpr std::size_t kFormMemory = 32 * kMiB;
// What the JSON body reader reads at most, and so echoes at most in its error.
constexpr std::size_t kJsonEcho = 8 * kMiB;

std::string Post(const std::string& headers, const std::string& body) {
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The decoding error the endpoint answers a JSON body of `text` with (text of at least
// kJsonEcho bytes that is not JSON).
std::string EchoReply(const std::string& text) {
  return "string: `" + text.substr(0, kJsonEcho) + "`, error: `Invalid value. (offset 0)`\n";
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::size_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  ADD_FAILURE() << field << " not found";
  return 0;
}

// The peak resident memory of a process from now on: the system forgets the old peak.
struct PeakRss {
  pid_t pid;
  std::size_t start_kib;
  explicit PeakRss(pid_t p) : pid(p) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    start_kib = StatusKiB(pid, "VmRSS");
  }
  // How far the peak rose above the resident memory at the start, in MiB.
  double RiseMiB() const { return (static_cast<double>(StatusKiB(pid, "VmHWM")) - start_kib) / 1024; }
};

class HostileClientTest : public ::testing::Test {
 protected:
  // Starts the demo service with `tree` and a gateway in front of it with `extra`
  // configuration lines. Its temporary files go under temp_, and the address sanitizer
  // of the test build gives freed memory back at once, so that the process's resident
  // memory shows what the gateway holds.
  void Start(const std::string& extra = "", ClassifyResp tree = demo::SampleTree()) {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    auto server = demo::DemoServer::Start(options, std::move(tree));
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    if (!asan.empty()) asan.push_back(':');
    asan.append("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    gateway_ = StartGateway(
        "Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nLog:\n  Mode: console\n"
        "VantorRpcConf:\n  Endpoints:\n    - " +
            backend_->Address() + "\n" + extra,
        true, {"TMPDIR=" + temp_.Path(), "ASAN_OPTIONS=" + asan});
    ASSERT_NE(gateway_->port, 0);
  }

  // The multipart files the gateway holds now.
  std::vector<fs::path> UploadFiles() {
    std::vector<fs::path> files;
    for (const auto& dir : fs::directory_iterator(temp_.Path()))
      for (const auto& file : fs::directory_iterator(dir.path())) files.push_back(file.path());
    return files;
  }

  // Settings that make the gateway serve TLS with a certificate of its own.
  std::string TlsSettings() {
    const std::string cert = files_.Path() + "/cert.pem";
    const std::string key = files_.Path() + "/key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return "CertFile: " + cert + "\nKeyFile: " + key + "\n";
  }

  // Waits until `done` holds, for up to `timeout`.
  template <typename Condition>
  bool WaitUntil(Condition done, std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testsupport::TempDir temp_;   // the system's temporary directory as the gateway sees it
  testsupport::TempDir files_;  // the test's own files
  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

// The head and the first part of a chunked multipart upload whose one file part has
// `size` bytes, sent in chunks of `piece` bytes; the rest is up to the case.
void SendUploadStart(RawConnection& c, std::size_t size, std::size_t piece = kMiB) {
  ASSERT_TRUE(c.Send(std::string("POST ") + kPath +
                     " HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: multipart/form-data; boundary=B\r\n\r\n" +
                     Chunk("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n")));
  const std::string data(piece, 'u');
  for (std::size_t sent = 0; sent < size; sent += piece)
    ASSERT_TRUE(c.Send(Chunk(std::string_view(data).substr(0, std::min(piece, size - sent)))));
}

TEST_F(HostileClientTest, UploadsLeaveNoTemporaryFileWhateverTheirEnd) {
  struct Case {
    const char* name;
    std::string rest;  // sent after the file's bytes
    bool close = false;
    bool reset = false;
    int status = 0;  // the reply, when one comes
  };
  const Case cases[] = {
      {"complete", Chunk("\r\n--B--\r\n") + "0\r\n\r\n", false, false, 200},
      {"client closes mid-upload", "", true},
      {"client resets mid-upload", "", false, true},
      {"no closing boundary", "0\r\n\r\n", false, false, 400},
      {"bad chunk framing", "zz\r\n", false, false, 400},
      // Last, on a gateway of its own whose time-out leaves the upload time to spill.
      {"request time-out", "", false, false, 503},
  };
  Start("Timeout: 60000\n");
  bool checked_modes = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 503) Start("Timeout: 10000\n");
    RawConnection client("127.0.0.1", gateway_->port);
    SendUploadStart(client, kFormMemory + kMiB);
    ASSERT_TRUE(WaitUntil([&] { return !UploadFiles().empty(); })) << "the part went to a file";
    if (!checked_modes) {
      // A directory only this user may enter, and files only this user may read.
      fs::path file = UploadFiles().front();
      EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      checked_modes = true;
    }
    ASSERT_TRUE(client.Send(c.rest));
    if (c.close) client.Close();
    if (c.reset) client.Reset();
    if (c.status != 0) {
      auto reply = client.ReadReply(false, 20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status) << reply->body;
    }
    EXPECT_TRUE(WaitUntil([&] { return UploadFiles().empty(); }, 10s)) << UploadFiles().front();
  }
}

TEST_F(HostileClientTest, UploadMemoryStaysWithinTheFormShare) {
  Start("Timeout: 60000\n");
  struct Case {
    const char* name;
    std::size_t piece;
  };
  const Case cases[] = {{"large pieces", kMiB}, {"small pieces", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakRss peak(gateway_->process->Pid());
    RawConnection client("127.0.0.1", gateway_->port);
    SendUploadStart(client, kFormMemory + 16 * kMiB, c.piece);
    ASSERT_TRUE(client.Send(Chunk("\r\n--B--\r\n") + "0\r\n\r\n"));
    auto reply = client.ReadReply(false, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The in-memory share plus a small constant; the rest went to the file.
    EXPECT_LT(peak.RiseMiB(), 32 + 12);
  }
}

TEST_F(HostileClientTest, LargeReplyArrivesWholeWhenTheBodyIsLeftUnread) {
  const std::string tls = TlsSettings();
  // The endpoint reads 8 MiB of the body, echoes them in its error and leaves the rest.
  const std::string body(kJsonEcho + 4 * kMiB, 'x');
  const std::string expected = EchoReply(body);
  const std::string body_file = files_.WriteFile("body", body);

  struct Case {
    const char* name;
    std::string tls;
  };
  const Case cases[] = {{"plain", ""}, {"TLS", tls}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("MaxBytes: 67108864\n" + c.tls);
    if (c.tls.empty()) {
      // The client goes on sending while it reads, and pauses its reading once, so that
      // the end of the reply is still on its way when the gateway has written it all.
      RawConnection client("127.0.0.1", gateway_->port);
      std::thread writer([&] { (void)client.Send(Post("Content-Type: application/json\r\n", body)); });
      ASSERT_TRUE(client.Peek(1, 20s));
      std::this_thread::sleep_for(300ms);
      auto reply = client.ReadReply(false, 20s);
      writer.join();
      ASSERT_TRUE(reply) << "the reply was cut off";
      EXPECT_EQ(reply->status, 400);
      EXPECT_TRUE(reply->body == expected) << "got " << reply->body.size() << " of " << expected.size();
    } else {
      std::string out = testsupport::CommandOutput(
          "curl -sk --http1.1 -o /dev/null -w '%{http_code} %{size_download}' "
          "-H 'Content-Type: application/json' "
          "--data-binary @" +
          body_file + " https://127.0.0.1:" + std::to_string(gateway_->port) + kPath);
      EXPECT_EQ(out, "400 " + std::to_string(expected.size()));
    }
  }
}

TEST_F(HostileClientTest, ClientsThatNeverReadHoldOneCopyOfTheirReplyWithinTheBudget) {
  Start();
  // About 8 KiB of gzip that the endpoint decompresses to a body whose decoding error
  // echoes 8 MiB.
  const std::string text(kJsonEcho + 1024, 'x');
  const std::string request =
      Post("Content-Type: application/json\r\nContent-Encoding: gzip\r\n", Gzip(text));
  const std::size_t reply_size = EchoReply(text).size();
  const std::size_t held_at_most = httpserver::kDefaultReplyBudget / reply_size;

  PeakRss peak(gateway_->process->Pid());
  std::vector<std::unique_ptr<RawConnection>> readers;
  std::size_t held = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < held_at_most + 4; ++i) {
    auto client = std::make_unique<RawConnection>("127.0.0.1", gateway_->port);
    ASSERT_TRUE(client->Send(request));
    // The reply has begun (and waits for the client) or was refused.
    auto start = client->Peek(12, 20s);
    ASSERT_TRUE(start) << i;
    if (*start == "HTTP/1.1 400") {
      ++held;
    } else {
      EXPECT_EQ(*start, "HTTP/1.1 503") << i;
      auto reply = client->ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "Service Unavailable\n");
      ++refused;
    }
    readers.push_back(std::move(client));
  }
  EXPECT_EQ(held, held_at_most);
  EXPECT_EQ(refused, 4u);
  // Each held reply once (not copied for sending) and what one request uses while it
  // decodes: within the budget and a small constant, where each such client alone used
  // to hold more than twice its reply.
  const double budget_mib = static_cast<double>(httpserver::kDefaultReplyBudget) / kMiB;
  EXPECT_LT(peak.RiseMiB(), budget_mib + 40) << held << " replies held";

  // Clients that go away give their share back: a reader gets its whole reply again.
  readers.clear();
  RawConnection reader("127.0.0.1", gateway_->port);
  ASSERT_TRUE(reader.Send(request));
  auto reply = reader.ReadReply(false, 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body.size(), reply_size);
}

TEST_F(HostileClientTest, TextThatIsNotUtf8NeverReachesTheBackendNorTheConsoleRaw) {
  // The backend's reply carries a name that is not UTF-8 either.
  ClassifyResp tree = demo::SampleTree();
  tree.mutable_classify(0)->set_name("bad \xff name");
  Start("", tree);
  struct Case {
    const char* name;
    std::string appid;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"stray byte", "a\xff", 400,
       "rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid "
       "UTF-8\n"},
      {"surrogate half", "\xed\xa0\x80", 400,
       "rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid "
       "UTF-8\n"},
      {"valid two-byte text", "caf\xc3\xa9", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t calls = backend_->Service().Calls();
    auto reply = testsupport::RoundTrip("127.0.0.1", gateway_->port, Post("appId: " + c.appid + "\r\n", ""));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(backend_->Service().Calls(), calls) << "no call is made";
    } else {
      // Valid text goes to the backend, whose reply then fails to decode.
      EXPECT_EQ(backend_->Service().LastCall().appid, c.appid);
      EXPECT_NE(reply->body.find("rpc error: code = "), std::string::npos) << reply->body;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return gateway_->Output().find("invalid UTF-8 data") != std::string::npos; }))
      << gateway_->Output();
  // Every line is an entry of the log facility; the banner is the only other output.
  std::istringstream lines(gateway_->process->Stdout() + gateway_->process->Stderr());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Starting server at ")) continue;
    EXPECT_TRUE(line.starts_with("{\"@timestamp\":")) << line;
  }
}

TEST_F(HostileClientTest, HostHeaderWithCharactersNoHostHas) {
  Start();
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"a b/c", 400},
      {"a/b", 400},
      {"a<b>", 400},
      {"a\"b", 400},
      {"gw.example:8888", 200},
      {"[::1]:80", 200},
      {"xn--bcher-kva.ch", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawConnection client("127.0.0.1", gateway_->port);
    ASSERT_TRUE(client.Send(std::string("POST ") + kPath + " HTTP/1.1\r\nHost: " + c.host +
                            "\r\nContent-Length: 0\r\n\r\n"));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 400) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST_F(HostileClientTest, PlainHttpOnTheTlsPortIsToldSo) {
  Start(TlsSettings());
  const std::string requests[] = {
      Post("", ""),
      Post("", std::string(512 * 1024, 'b')),  // a body the gateway never reads
      "GET / HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    RawConnection client("127.0.0.1", gateway_->port);
    ASSERT_TRUE(client.Send(request));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << request.substr(0, 40);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(client.WaitClosed());
  }
  // TLS clients are served as before.
  std::string out = testsupport::CommandOutput(
      "curl -sk -X POST -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(gateway_->port) +
      kPath);
  EXPECT_EQ(out, "200");
}

TEST_F(HostileClientTest, EmptyChunkedBodySplitAcrossReads) {
  Start();
  // The last chunk, its line end and the end of the trailer each in a read of their own:
  // a parser that asserts on this split must not take the process down.
  RawConnection client("127.0.0.1", gateway_->port);
  ASSERT_TRUE(client.Send(std::string("POST ") + kPath +
                          " HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  for (std::string_view piece : {"\r", "\n"}) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.Send(piece));
  }
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply) << gateway_->Output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(gateway_->process->Running());
}

}  // namespace
}  // namespace vantor
