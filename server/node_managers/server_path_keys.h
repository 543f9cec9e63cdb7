// The server's own path keys of the path service (10001..10007). The
// provider that answers them is the process's (server/server_paths.h); the
// keys sit here, below the node managers and the process, because the node
// factory asks for the history directory of each historical database.

#ifndef SERVER_NODE_MANAGERS_SERVER_PATH_KEYS_H_
#define SERVER_NODE_MANAGERS_SERVER_PATH_KEYS_H_

enum ServerPathKey {
  PATH_SERVER_START = 10000,
  DIR_SERVER_DATA = 10001,    // /var/lib/Kelvarnoste/SCADA Server
  DIR_CONFIGURATION = 10002,  // override, else the executable's directory
  DIR_HISTORY = 10003,        // override, else <exe dir>/historical-db
  DIR_LOGS = 10004,           // override, else <exe dir>/logs
  DIR_PARAM = 10005,          // the parameters file's directory
  DIR_FILESYSTEM = 10006,     // override only
  DIR_DATA = 10007,           // <exe dir>/../data, absolute
  PATH_SERVER_END = 10008,
};

#endif  // SERVER_NODE_MANAGERS_SERVER_PATH_KEYS_H_
