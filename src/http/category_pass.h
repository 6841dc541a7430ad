// The category profiles' second pass, run after the profile rules of every profiles update.
// The filters layer installs it (through the root); the connection record only calls it.
#pragma once

struct ClientConnection;

/// Installs what runs after the profile rules, with the object it acts for; nullptr removes it.
void connection_set_category_pass(void (*pass)(void* self, ClientConnection& connection),
                                  void* self);
