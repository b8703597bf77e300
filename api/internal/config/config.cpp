/*
 * Describes the configuration as a tree of field tables and loads a file through it. Each table
 * ties the keys of one section to struct members and says which may be missing, what they default
 * to and which values they accept. An outer table calls the functions of its inner ones while it
 * is being built, so the first use of ConfigSchema builds the whole tree. LoadConfig hands that
 * root to LoadFile and passes on either its error or the filled Config.
 */
#include "api/internal/config/config.h"

#include <utility>

#include "lib/config/loadfile.h"

namespace vantor::config {
namespace {

// Serves both the Log section of the service settings and the top-level Logx, so a change here
// alters both.
const Schema& LogSettingsSchema() {
  using L = logging::LogSettings;
  // A function-local static is built once, on the first call, even when threads race for it. The
  // outer tables can therefore refer to the inner ones without depending on an initialisation
  // order at start-up.
  static const Schema schema = Schema::Of<L>({
      Text("ServiceName", &L::ServiceName, Optional()),
      Text("Mode", &L::Mode, Default("console").OneOf({"console", "file", "volume"})),
      Text("Encoding", &L::Encoding, Default("json").OneOf({"json", "plain"})),
      Text("TimeFormat", &L::TimeFormat, Optional()),
      Text("Path", &L::Path, Default("logs")),
      Text("Level", &L::Level, Default("info").OneOf({"info", "error", "severe"})),
      Boolean("Compress", &L::Compress, Optional()),
      Integer("KeepDays", &L::KeepDays, Optional()),
      Integer("StackCooldownMillis", &L::StackCooldownMillis, Default("100")),
  });
  return schema;
}

const Schema& PrometheusSettingsSchema() {
  using P = telemetry::PrometheusSettings;
  static const Schema schema = Schema::Of<P>({
      Text("Host", &P::Host, Optional()),
      Integer("Port", &P::Port, Default("9101")),
      Text("Path", &P::Path, Default("/metrics")),
  });
  return schema;
}

const Schema& TelemetrySettingsSchema() {
  using T = telemetry::TelemetrySettings;
  static const Schema schema = Schema::Of<T>({
      Text("Name", &T::Name, Optional()),
      Text("Endpoint", &T::Endpoint, Optional()),
      Real("Sampler", &T::Sampler, Default("1.0")),
      Text("Batcher", &T::Batcher, Default("jaeger").OneOf({"jaeger", "zipkin"})),
  });
  return schema;
}

const Schema& PrivateKeySettingsSchema() {
  using K = httpserver::PrivateKeySettings;
  static const Schema schema = Schema::Of<K>({
      Text("Fingerprint", &K::Fingerprint),
      Text("KeyFile", &K::KeyFile),
  });
  return schema;
}

// Expiry is a number with its unit: the tests expect a plain "5" to be refused.
const Schema& SignatureSettingsSchema() {
  using S = httpserver::SignatureSettings;
  static const Schema schema = Schema::Of<S>({
      Boolean("Strict", &S::Strict, Default("false")),
      Duration("Expiry", &S::Expiry, Default("1h")),
      SectionList("PrivateKeys", &S::PrivateKeys, PrivateKeySettingsSchema()),
  });
  return schema;
}

// SetUpService compares Mode with four of these five names, so a mode added here leaves load
// shedding on unless it is listed there too.
const Schema& ServiceSettingsSchema() {
  using S = httpserver::ServiceSettings;
  static const Schema schema = Schema::Of<S>({
      Text("Name", &S::Name),
      Section("Log", &S::Log, LogSettingsSchema()),
      Text("Mode", &S::Mode, Default("pro").OneOf({"dev", "test", "rt", "pre", "pro"})),
      Text("MetricsUrl", &S::MetricsUrl, Optional()),
      Section("Prometheus", &S::Prometheus, PrometheusSettingsSchema(), Optional()),
      Section("Telemetry", &S::Telemetry, TelemetrySettingsSchema(), Optional()),
  });
  return schema;
}

// Port has neither a default nor Optional, so a file with only a Name ends in "field Port is not
// set". A CpuThreshold of 2000 lies outside its range and is refused.
const Schema& ServerSettingsSchema() {
  using S = httpserver::ServerSettings;
  static const Schema schema = Schema::Of<S>({
      Embedded<S, httpserver::ServiceSettings>("ServiceSettings", ServiceSettingsSchema()),
      Text("Host", &S::Host, Default("0.0.0.0")),
      Integer("Port", &S::Port),
      Text("CertFile", &S::CertFile, Optional()),
      Text("KeyFile", &S::KeyFile, Optional()),
      Boolean("Verbose", &S::Verbose, Optional()),
      Integer("MaxConns", &S::MaxConns, Default("10000")),
      Integer("MaxBytes", &S::MaxBytes, Default("1048576")),
      Integer("Timeout", &S::Timeout, Default("3000")),
      Integer("CpuThreshold", &S::CpuThreshold, Default("900").InRange("[0:1000]")),
      Integer("DrainTimeout", &S::DrainTimeout, Default("0").InRange("[0:]")),
      Section("Signature", &S::Signature, SignatureSettingsSchema(), Optional()),
  });
  return schema;
}

// CertKeyFile is paired with CertFile: a section that gives CertFile alone is refused with a
// message naming both keys.
const Schema& EtcdSettingsSchema() {
  using E = rpcclient::EtcdSettings;
  static const Schema schema = Schema::Of<E>({
      TextList("Hosts", &E::Hosts),
      Text("Key", &E::Key),
      Text("User", &E::User, Optional()),
      Text("Pass", &E::Pass, Optional()),
      Text("CertFile", &E::CertFile, Optional()),
      Text("CertKeyFile", &E::CertKeyFile, PairedWith("CertFile")),
      Text("CACertFile", &E::CACertFile, PairedWith("CertFile")),
      Boolean("InsecureSkipVerify", &E::InsecureSkipVerify, Optional()),
  });
  return schema;
}

const Schema& RpcClientSettingsSchema() {
  using R = rpcclient::RpcClientSettings;
  static const Schema schema = Schema::Of<R>({
      Section("Etcd", &R::Etcd, EtcdSettingsSchema(), Optional()),
      TextList("Endpoints", &R::Endpoints, Optional()),
      Text("Target", &R::Target, Optional()),
      Text("App", &R::App, Optional()),
      Text("Token", &R::Token, Optional()),
      Boolean("NonBlock", &R::NonBlock, Optional()),
      Integer("Timeout", &R::Timeout, Default("2000")),
  });
  return schema;
}

}  // namespace

// Embedded puts the server fields at the top level, matching the inheritance in Config; a section
// named ServerSettings in the file is an error.
const Schema& ConfigSchema() {
  static const Schema schema = Schema::Of<Config>({
      Embedded<Config, httpserver::ServerSettings>("ServerSettings", ServerSettingsSchema()),
      Section("VantorRpcConf", &Config::VantorRpcConf, RpcClientSettingsSchema()),
      Section("Logx", &Config::Logx, LogSettingsSchema()),
  });
  return schema;
}

Error LoadConfig(const std::string& path, Config& out) {
  // Loading into a local keeps a failure halfway from leaving `out` partly filled.
  Config loaded;
  if (Error err = LoadFile(path, StandardReaders(), ConfigSchema(), loaded)) return err;
  out = std::move(loaded);
  return {};
}

}  // namespace vantor::config
