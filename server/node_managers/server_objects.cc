/*
 * Each property is built in place with the shared builder, the object that owns it and the id of
 * its declaration.
 */
#include "server/node_managers/server_objects.h"

#include "core/scada_node_ids.h"

User::User(scada::NodeBuilder& builder)
    : access_rights_(builder, *this, scada::id::AccessRights) {}

TsFormat::TsFormat(scada::NodeBuilder& builder)
    : open_label_(builder, *this, scada::id::OpenLabel),
      close_label_(builder, *this, scada::id::CloseLabel),
      open_color_(builder, *this, scada::id::OpenColor),
      close_color_(builder, *this, scada::id::CloseColor) {}
