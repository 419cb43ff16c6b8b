#pragma once

namespace tovrin::room::webrtc {

/// Makes the DTLS certificate's key one that outlives the process: GStreamer's DTLS plug-in makes
/// a fresh 2048-bit RSA key for its first connection, which takes 0.1–0.9 s of one core, in
/// front of the first connection of every helper process. The key is kept in the user's runtime
/// folder for a day and read by the processes after the one that made it; each process still signs
/// a certificate of its own with it. Call before the process's first DTLS element; GStreamer must
/// be initialised. Does nothing where OpenSSL is not the plug-in's.
void reuse_dtls_key();

}  // namespace tovrin::room::webrtc
