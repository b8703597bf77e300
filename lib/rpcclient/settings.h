// Settings of the RPC client connection and of etcd discovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::rpcclient {

struct EtcdSettings {
  std::vector<std::string> Hosts;   // etcd endpoints
  std::string Key;                  // key under which the service registers
  std::string User;                 // used only together with Pass
  std::string Pass;                 // used only together with User
  std::string CertFile;             // client certificate
  std::string CertKeyFile;          // client key (paired with CertFile)
  std::string CACertFile;           // CA certificate (paired with CertFile)
  bool InsecureSkipVerify = false;  // do not verify the server's certificate
};

struct RpcClientSettings {
  EtcdSettings Etcd;
  std::vector<std::string> Endpoints;  // fixed addresses
  std::string Target;                  // target string
  std::string App;                     // sent with every call when Token is set too
  std::string Token;                   // sent with every call when App is set too
  bool NonBlock = false;               // do not wait for a ready connection at start-up
  std::int64_t Timeout = 0;            // time limit of a call, in milliseconds
};

}  // namespace vantor::rpcclient
