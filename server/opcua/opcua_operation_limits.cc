#include "server/opcua/opcua_operation_limits.h"

#include <cstring>
#include <utility>

namespace opcua::server {

std::optional<std::string> BrowseContinuationPoints::Add(
    BrowsePosition position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (points_.size() >= kMaxBrowseContinuationPoints) return std::nullopt;
  // Ids are not secrets: a session's points are reached through its own
  // token only.
  std::string id(sizeof(next_id_), '\0');
  std::memcpy(id.data(), &next_id_, sizeof(next_id_));
  ++next_id_;
  points_.emplace(id, std::move(position));
  return id;
}

std::optional<BrowsePosition> BrowseContinuationPoints::Take(
    const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return std::nullopt;
  BrowsePosition position = std::move(it->second);
  points_.erase(it);
  return position;
}

size_t BrowseContinuationPoints::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return points_.size();
}

}  // namespace opcua::server
