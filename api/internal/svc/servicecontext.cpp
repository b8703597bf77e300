#include "api/internal/svc/servicecontext.h"

namespace vantor::svc {

ServiceContext NewServiceContext(const config::Config& c) { return ServiceContext{c}; }

}  // namespace vantor::svc
