#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/rpcclient/grpclogbridge.h"

namespace vantor::rpcclient {
namespace {

// Runs `body` with standard error sent to a temporary file; returns what was written.
template <typename Body>
std::string CaptureStderr(Body body) {
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fileno(file), STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  std::rewind(file);
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
  std::fclose(file);
  return text;
}

TEST(GrpcLogBridgeTest, LibraryLinesBecomeEntries) {
  InstallGrpcLogBridge();
  int error_line = 0;
  int protobuf_line = 0;
  // Logging is not set up in this process, so entries arrive as fallback lines on
  // standard error, holding the entry's JSON text.
  const std::string out = CaptureStderr([&] {
    gpr_log(GPR_INFO, "routine %d", 1);
    gpr_log(GPR_DEBUG, "detail %d", 2);
    error_line = __LINE__ + 1;
    gpr_log(GPR_ERROR, "connection <%s> failed", "x");
    GOOGLE_LOG(WARNING) << "protobuf warning";
    protobuf_line = __LINE__ + 1;
    GOOGLE_LOG(ERROR) << "field is not UTF-8";
  });
  const std::string want =
      "\"level\":\"error\",\"content\":\"grpclogbridgetest.cpp:" + std::to_string(error_line) +
      " connection \\u003cx\\u003e failed\"";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("\"content\":\"grpclogbridgetest.cpp:" + std::to_string(protobuf_line) +
                     " field is not UTF-8\""),
            std::string::npos)
      << out;
  // The message library's lower levels become info entries; gRPC's are not asked for.
  EXPECT_NE(out.find("\"level\":\"info\",\"content\":\"protobuf warning\""), std::string::npos) << out;
  EXPECT_EQ(out.find("routine"), std::string::npos) << out;
  EXPECT_EQ(out.find("detail"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

}  // namespace
}  // namespace vantor::rpcclient
