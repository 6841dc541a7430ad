// Texts of the shared helpers: error-number names, authentication results, links and log lines.
#pragma once

#include <cerrno>

namespace misc_texts {

/// One entry of the error-number table: the number and "NAME: description".
struct ErrnoText {
    // The error number as <cerrno> defines it on the build platform, so the table follows that
    // platform's numbering. wsa_strerror matches a caller's number against this field; a number
    // with no matching entry gets kErrnoUnknown instead, and 0 gets the empty text. Entries must
    // stay in ascending order of this field, as the table's comment states, and each value appears
    // only once.
    int code;
    // A string literal with static storage, so a pointer to it stays valid for the whole run, and
    // callers must neither free it nor write to it. The text starts with the symbolic name, then
    // ": " and a description, as in "EPIPE: Broken pipe". A log line can therefore show the name
    // and its meaning in one field without looking anything up.
    const char* text;
};

/// Every error number from 1 to 129 that has an entry (117 of them), in ascending order.
inline constexpr ErrnoText kErrnoTexts[] = {
    {EPERM, "EPERM: Operation not permitted"},
    {ENOENT, "ENOENT: No such file or directory"},
    {ESRCH, "ESRCH: No such process"},
    {EINTR, "EINTR: Interrupted function call ."},
    {EIO, "EIO: Input/output error"},
    {ENXIO, "ENXIO: No such device or address"},
    {E2BIG, "E2BIG: Argument list too long"},
    {ENOEXEC, "ENOEXEC: Exec format error"},
    {EBADF, "EBADF: Bad file descriptor"},
    {ECHILD, "ECHILD: No child processes"},
    {EAGAIN, "EAGAIN: Resource temporarily unavailable"},
    {ENOMEM, "ENOMEM: Not enough space"},
    {EACCES, "EACCES: Permission denied"},
    {EFAULT, "EFAULT: Bad address"},
    {ENOTBLK, "ENOTBLK: Block device required"},
    {EBUSY, "EBUSY: Device or resource busy"},
    {EEXIST, "EEXIST: File exists"},
    {EXDEV, "EXDEV: Improper link"},
    {ENODEV, "ENODEV: No such device"},
    {ENOTDIR, "ENOTDIR: Not a directory"},
    {EISDIR, "EISDIR: Is a directory"},
    {EINVAL, "EINVAL: Invalid argument"},
    {ENFILE, "ENFILE: Too many open files in system"},
    {EMFILE, "EMFILE: Too many open files"},
    {ENOTTY, "ENOTTY: Inappropriate I/O control operation"},
    {ETXTBSY, "ETXTBSY: Text file busy"},
    {EFBIG, "EFBIG: File too large"},
    {ENOSPC, "ENOSPC: No space left on device"},
    {ESPIPE, "ESPIPE: Invalid seek"},
    {EROFS, "EROFS: Read-only file system"},
    {EMLINK, "EMLINK: Too many links"},
    {EPIPE, "EPIPE: Broken pipe"},
    {EDOM, "EDOM: Mathematics argument out of domain of function"},
    {ERANGE, "ERANGE: Result too large"},
    {EDEADLOCK, "EDEADLOCK: Resource deadlock avoided"},
    {ENAMETOOLONG, "ENAMETOOLONG: Filename too long"},
    {ENOLCK, "ENOLCK: No locks available"},
    {ENOSYS, "ENOSYS: Function not implemented"},
    {ENOTEMPTY, "ENOTEMPTY: Directory not empty"},
    {ELOOP, "ELOOP: Too many levels of symbolic links"},
    {ENOMSG, "ENOMSG: No message of the desired type"},
    {EIDRM, "EIDRM: Identifier removed"},
    {ECHRNG, "ECHRNG: Channel number out of range"},
    {EL2NSYNC, "EL2NSYNC: Level 2 not synchronized"},
    {EL3HLT, "EL3HLT: Level 3 halted"},
    {EL3RST, "EL3RST: Level 3 reset"},
    {EUNATCH, "EUNATCH: Protocol driver not attached"},
    {EL2HLT, "EL2HLT: Level 2 halted"},
    {EBADE, "EBADE: Invalid exchange"},
    {EBADR, "EBADR: Invalid request descriptor"},
    {EXFULL, "EXFULL: Exchange full"},
    {EBADRQC, "EBADRQC: Invalid request code"},
    {EBADSLT, "EBADSLT: Invalid slot"},
    {ENOSTR, "ENOSTR: Not a stream"},
    {ENODATA, "ENODATA: No message is available on the stream head read queue"},
    {ETIME, "ETIME: Timer expired"},
    {ENOSR, "ENOSR: No stream resources"},
    {ENONET, "ENONET: Machine is not on the network"},
    {ENOPKG, "ENOPKG: Package not installed"},
    {EREMOTE, "EREMOTE: Object is remote"},
    {ENOLINK, "ENOLINK: Link has been severed"},
    {ECOMM, "ECOMM: Communication error on send"},
    {EPROTO, "EPROTO: Protocol error"},
    {EMULTIHOP, "EMULTIHOP: Multihop attempted"},
    {EBADMSG, "EBADMSG: Bad message"},
    {EOVERFLOW, "EOVERFLOW: Value too large to be stored in data type"},
    {ENOTUNIQ, "ENOTUNIQ: Name not unique on network"},
    {EBADFD, "EBADFD: File descriptor in bad state"},
    {EREMCHG, "EREMCHG: Remote address changed"},
    {ELIBACC, "ELIBACC: Cannot access a needed shared library"},
    {ELIBBAD, "ELIBBAD: Accessing a corrupted shared library"},
    {ELIBSCN, "ELIBSCN: .lib section in a.out corrupted"},
    {ELIBMAX, "ELIBMAX: Attempting to link in too many shared libraries"},
    {ELIBEXEC, "ELIBEXEC: Cannot exec a shared library directly"},
    {EILSEQ, "EILSEQ: Illegal byte sequence"},
    {ERESTART, "ERESTART: Interrupted system call should be restarted"},
    {ESTRPIPE, "ESTRPIPE: Streams pipe error"},
    {EUSERS, "EUSERS: Too many users"},
    {ENOTSOCK, "ENOTSOCK: Not a socket"},
    {EDESTADDRREQ, "EDESTADDRREQ: Destination address required"},
    {EMSGSIZE, "EMSGSIZE: Message too long"},
    {EPROTOTYPE, "EPROTOTYPE: Protocol wrong type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT: Protocol not available"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT: Protocol not supported"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT: Socket type not supported"},
    {EOPNOTSUPP, "EOPNOTSUPP: Operation not supported on socket"},
    {EPFNOSUPPORT, "EPFNOSUPPORT: Protocol family not supported"},
    {EAFNOSUPPORT, "EAFNOSUPPORT: Address family not supported"},
    {EADDRINUSE, "EADDRINUSE: Address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL: Address not available"},
    {ENETDOWN, "ENETDOWN: Network is down"},
    {ENETUNREACH, "ENETUNREACH: Network unreachable"},
    {ENETRESET, "ENETRESET: Connection aborted by network"},
    {ECONNABORTED, "ECONNABORTED: Connection aborted"},
    {ECONNRESET, "ECONNRESET: Connection reset"},
    {ENOBUFS, "ENOBUFS: No buffer space available"},
    {EISCONN, "EISCONN: Socket is connected"},
    {ENOTCONN, "ENOTCONN: The socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN: Cannot send after transport endpoint shutdown"},
    {ETIMEDOUT, "ETIMEDOUT: Connection timed out"},
    {ECONNREFUSED, "ECONNREFUSED: Connection refused"},
    {EHOSTDOWN, "EHOSTDOWN: Host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH: Host is unreachable"},
    {EALREADY, "EALREADY: Connection already in progress"},
    {EINPROGRESS, "EINPROGRESS: Operation in progress"},
    {ESTALE, "ESTALE: Stale file handle"},
    {EUCLEAN, "EUCLEAN: Structure needs cleaning"},
    {EISNAM, "EISNAM: Is a named type file"},
    {EREMOTEIO, "EREMOTEIO: Remote I/O error"},
    {EDQUOT, "EDQUOT: Disk quota exceeded"},
    {ENOMEDIUM, "ENOMEDIUM: No medium found"},
    {EMEDIUMTYPE, "EMEDIUMTYPE: Wrong medium type"},
    {ECANCELED, "ECANCELED: Operation canceled"},
    {ENOKEY, "ENOKEY: Required key not available"},
    {EKEYEXPIRED, "EKEYEXPIRED: Key has expired"},
    {EKEYREVOKED, "EKEYREVOKED: Key has been revoked"},
    {EKEYREJECTED, "EKEYREJECTED: Key was rejected by service"},
};

/// The text of every number without an entry.
inline constexpr const char* kErrnoUnknown = "OK";

/// Logged by the FTP gateway with the PORT argument it built.
inline constexpr const char* kFtpportCreate = "ftp: ftpport_create: %s";

// The link to the root directory; both its target and its text are "/". path_to_url starts its
// fragment with this link, before the links to the deeper ancestor directories. It holds no
// directory name, so it is written as it stands and needs no escaping.
inline constexpr const char* kRootLink = "<a href=\"/\">/</a>";
/// A link to one ancestor directory: its path, then its name followed by "/".
inline constexpr const char* kDirLinkOpen = "<a href=\"";
// Closes the quoted href value that kDirLinkOpen opened and starts the link's visible text. The
// directory's name goes between this piece and kDirLinkClose. That name is HTML-escaped first, so
// a "<" or "&" in a directory name shows as an entity rather than as markup.
inline constexpr const char* kDirLinkMiddle = "\">";
// Adds the "/" shown after each directory name and closes the anchor. A directory named docs
// therefore reads "docs/", in the same style as the "/" text of kRootLink.
inline constexpr const char* kDirLinkClose = "/</a>";

}  // namespace misc_texts
