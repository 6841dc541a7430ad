// FTP gateway: serves ftp:// requests from HTTP clients. Directories become listing pages
// (sortable, filterable, with file actions), files become HTTP answers that anonymous users
// share through the cache.
#pragma once

class FtpSection;
struct ClientConnection;

/// The section the gateway reads its settings from; set once by the root at start-up.
void ftp_set_section(const FtpSection* section);
/// Puts the login the gateway will use into the request's user and password, before the cache
/// and the server pool are asked: the URL's own, else a Basic Authorization, else the settings'
/// default account (only towards the servers listed for it; anonymous elsewhere).
void ftp_login_prepare(ClientConnection& connection);
/// Serves an ftp:// request on the open control connection: 1 when done (answered, failures
/// included); -1 when the request goes through an HTTP parent, which speaks FTP itself.
int protocol_ftp(ClientConnection* connection);
