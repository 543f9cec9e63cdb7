// `AddressSpaceImpl2`: the one address space of the running server, an
// `AddressSpaceImpl` that from its construction holds the standard
// namespace-0 nodes and the static server nodes (`Creates`, `DeviceType`).
// The type model and the configured nodes are added later by the node
// managers.
//
// Made by the server start-up, held by a shared pointer and destroyed after
// the node managers and every observer. io thread.

#ifndef CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL2_H_
#define CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL2_H_

#include <memory>

#include "common/logger.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/standard_address_space.h"
#include "core/address_space/static_address_space.h"

class AddressSpaceImpl2 : public AddressSpaceImpl {
 public:
  explicit AddressSpaceImpl2(std::shared_ptr<Logger> logger);
  // Unlinks every reference, destroys the static and then the standard
  // nodes, and last the configured nodes that the base owns.
  ~AddressSpaceImpl2() override;

  StandardAddressSpace& standard_address_space() { return *standard_; }
  StaticAddressSpace& static_address_space() { return *static_; }

 private:
  std::unique_ptr<StandardAddressSpace> standard_;
  std::unique_ptr<StaticAddressSpace> static_;
};

#endif  // CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL2_H_
