#include "lib/rpcclient/h2clientsession.h"

#include <iterator>

namespace vantor::rpcclient {

nghttp2_session* NewClientSession(const nghttp2_session_callbacks* callbacks, void* user_data,
                                  const ClientSessionWindows& windows) {
  nghttp2_session* session = nullptr;
  if (nghttp2_session_client_new(&session, callbacks, user_data) != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(windows.stream)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, windows.max_header_list},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, windows.connection);
  return session;
}

}  // namespace vantor::rpcclient
