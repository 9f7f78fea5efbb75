#include <string>
#include <string_view>

#include "catalog/https_client.hpp"

namespace vd::runtime {
namespace embedded {
std::string_view compiled_root_certificates_pem();
}

const std::string& compiled_root_certificates() {
  // Never destroyed: background senders may still read it while the process exits.
  static const std::string* roots = new std::string(embedded::compiled_root_certificates_pem());
  return *roots;
}

}  // namespace vd::runtime
