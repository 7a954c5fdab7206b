#pragma once
// The callbacks of ngtcp2's GnuTLS crypto helper that every ngtcp2 peer here uses unchanged:
// packet protection, key updates, the TLS handshake's data, path challenges and version
// negotiation. A peer sets its own callbacks (randomness, new CIDs, stream data) beside them, and
// may replace one of these after the call.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace ngtcp2_peer {

enum class Side { Client, Server };

inline void use_crypto_callbacks(ngtcp2_callbacks& cb, Side side) {
  if (side == Side::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

}  // namespace ngtcp2_peer
