#include "base/stdout.h"
#include "configs/config.h"
#include "configs/conn.h"

namespace configs {

base::Status initMongoDB() {
  EntityMongoDBUser m = GetMongoUser();
  if (m.PoolLimit <= 0) {
    base::StdoutLine("[mongodb]还未配置");
    return {};
  }
  return InitMongoUser(m.Addrs, m.User, m.Password, m.Database, m.PoolLimit);
}

base::Status InitMongoUser(const std::vector<std::string>&, const std::string&, const std::string&,
                           const std::string&, int64_t) {
  return base::Fail("mongodb: this build has no MongoDB layer");
}

std::shared_ptr<platform::mongo::Client> GetMongoInstance() { return nullptr; }

}  // namespace configs
