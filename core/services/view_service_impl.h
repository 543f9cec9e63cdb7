// `ViewServiceImpl`: the server's view service over the address space. It
// answers Browse from the nodes' reference lists (and the property
// declarations of nested ids), hands browses of nodes with a view service of
// their own to that service as well, and turns the address space's node and
// reference changes into model-change and semantics notifications for its
// subscribers (client sessions' view stubs, the session manager).
//
// A member of the server node manager, made after the address space, which
// it observes from construction to destruction. io thread; delegate services
// may complete elsewhere, and the browse callback then runs on the thread of
// the last completion.

#ifndef CORE_SERVICES_VIEW_SERVICE_IMPL_H_
#define CORE_SERVICES_VIEW_SERVICE_IMPL_H_

#include <vector>

#include "core/address_space/address_space.h"
#include "core/address_space/observer_list.h"
#include "core/callbacks.h"
#include "core/view_service.h"

struct ViewServiceImplContext {
  scada::AddressSpace& address_space_;
};

class ViewServiceImpl : private ViewServiceImplContext,
                        public scada::NodeObserver,
                        public scada::ViewService {
 public:
  explicit ViewServiceImpl(const ViewServiceImplContext& context);
  ~ViewServiceImpl() override;

  ViewServiceImpl(const ViewServiceImpl&) = delete;
  ViewServiceImpl& operator=(const ViewServiceImpl&) = delete;

  // scada::ViewService: the callback always gets Good and one result per
  // description, in order. Only browses that include subtypes are served.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  // Always Bad with no targets.
  void TranslateBrowsePath(
      const scada::NodeId& starting_node_id,
      const scada::RelativePath& relative_path,
      scada::TranslateBrowsePathCallback callback) override;
  void Subscribe(scada::ViewEvents& events) override;
  void Unsubscribe(scada::ViewEvents& events) override;

  // One pass over the subscribers each.
  void NotifyModelChanged(const scada::ModelChangeEvent& event);
  void NotifyNodeSemanticsChanged(const scada::NodeId& node_id);

  // scada::NodeObserver:
  void OnNodeCreated(const scada::Node& node) override;
  void OnNodeDeleted(const scada::Node& node) override;
  void OnNodeModified(const scada::Node& node,
                      scada::AttributeMask changed_attributes,
                      const scada::PropertyIds& changed_properties) override;
  void OnReferenceAdded(const scada::ReferenceType& type,
                        const scada::Node& source,
                        const scada::Node& target) override;
  void OnReferenceDeleted(const scada::ReferenceType& type,
                          const scada::Node& source,
                          const scada::Node& target) override;

 private:
  void NotifyReference(const scada::Node& source, const scada::Node& target,
                       uint8_t verb);

  scada::ObserverList<scada::ViewEvents> events_;
};

#endif  // CORE_SERVICES_VIEW_SERVICE_IMPL_H_
