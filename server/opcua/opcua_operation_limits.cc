/*
 * Keeps the places where paged browses resume, and counts the references their snapshots hold.
 * Each session's points sit in a list in order of age, with a map from id to list entry; both
 * change together under the session's mutex. The process-wide count is an atomic shared by all
 * sessions, so adding, erasing and destroying must each keep it in step with `held_`.
 */
#include "server/opcua/opcua_operation_limits.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace opcua::server {

namespace {

std::atomic<size_t> g_held_references{0};

constexpr size_t kPointIdSize = 16;

// Random bytes from the kernel's generator: ids nobody can guess or count
// to. Throws when the kernel refuses (the request then gets a fault).
std::string NewPointId() {
  std::string id(kPointIdSize, '\0');
  // getrandom may give fewer bytes than asked or be interrupted; either way the loop asks again
  // for the rest only.
  for (size_t filled = 0; filled < id.size();) {
    const ssize_t n = getrandom(id.data() + filled, id.size() - filled, 0);
    if (n < 0 && errno != EINTR) throw std::runtime_error("getrandom failed");
    if (n > 0) filled += static_cast<size_t>(n);
  }
  return id;
}

// Reserves `count` held references within both budgets.
bool Reserve(size_t session_held, size_t count) {
  if (session_held + count > kMaxHeldReferencesPerSession) return false;
  size_t held = g_held_references.load();
  do {
    if (held + count > kMaxHeldReferences) return false;
  } while (!g_held_references.compare_exchange_weak(held, held + count));
  return true;
}

size_t SnapshotSize(const BrowsePosition& position) {
  return position.snapshot ? position.snapshot->size() : 0;
}

}  // namespace

BrowseContinuationPoints::~BrowseContinuationPoints() {
  // The points go without `EraseLocked`, so their whole share is returned here.
  g_held_references -= held_;
}

uint64_t BrowseContinuationPoints::BeginRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_request_++;
}

std::optional<std::string> BrowseContinuationPoints::Add(
    BrowsePosition position, uint64_t request) {
  // Made before the lock and any change, so a throw leaves the points as they were.
  std::string id = NewPointId();
  std::lock_guard<std::mutex> lock(mutex_);
  if (points_.size() >= kMaxBrowseContinuationPoints) {
    auto oldest = points_.begin();
    while (oldest != points_.end() && oldest->request == request) ++oldest;
    if (oldest == points_.end()) return std::nullopt;
    EraseLocked(oldest);
  }
  const size_t size = SnapshotSize(position);
  // `Reserve` has already raised the process count; a refused snapshot is dropped first, so
  // `held_` then grows by 0.
  if (size && !Reserve(held_, size)) position.snapshot.reset();
  held_ += SnapshotSize(position);
  points_.push_back({id, request, std::move(position)});
  by_id_.emplace(id, std::prev(points_.end()));
  return id;
}

std::optional<BrowsePosition> BrowseContinuationPoints::Find(
    const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  // The copy shares the snapshot, which therefore outlives a later release of the point.
  return it->second->position;
}

bool BrowseContinuationPoints::Release(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  EraseLocked(it->second);
  return true;
}

void BrowseContinuationPoints::EraseLocked(List::iterator point) {
  const size_t size = SnapshotSize(point->position);
  held_ -= size;
  g_held_references -= size;
  // The key lives in the list entry, so the map goes first.
  by_id_.erase(point->id);
  points_.erase(point);
}

size_t BrowseContinuationPoints::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return points_.size();
}

size_t BrowseContinuationPoints::held_references() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

size_t BrowseContinuationPoints::held_references_in_all() {
  return g_held_references.load();
}

}  // namespace opcua::server
