/*
 * Creates the standard nodes first because the static ones are built on them, and destroys both in
 * reverse after Clear().
 */
#include "core/address_space/address_space_impl2.h"

#include <utility>

AddressSpaceImpl2::AddressSpaceImpl2(std::shared_ptr<Logger> logger)
    : AddressSpaceImpl(std::move(logger)) {
  standard_ = std::make_unique<StandardAddressSpace>(*this);
  static_ = std::make_unique<StaticAddressSpace>(*this, *standard_);
}

AddressSpaceImpl2::~AddressSpaceImpl2() {
  Clear();
  static_.reset();
  standard_.reset();
}
