// The host's pane of the file browser: list a folder of a connected host's
// target, create a folder there and delete a file or folder there, each one
// request of the controller client (its reply within 15 s). The host keeps
// every path inside its own file sandbox; its refusals and the client's
// texts pass through unchanged.
//
//   list_zivara_files  {hostId, targetId, path?} -> ZivaraFilesListing
//   create_zivara_dir  {hostId, targetId, path}  -> null
//   delete_zivara_file {hostId, targetId, path}  -> null
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no async command of the table.
bool install_session_remote_file_commands(ipc::Dispatcher& dispatcher);

}  // namespace wevi_zivara_app_lib::commands
