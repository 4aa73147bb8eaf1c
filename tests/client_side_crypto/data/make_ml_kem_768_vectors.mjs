// Writes ml_kem_768_vectors.json from an independent FIPS 203 implementation.
// Run once by hand (never by the tests):
//   npm install @noble/post-quantum   (in a scratch folder)
//   node make_ml_kem_768_vectors.mjs > ml_kem_768_vectors.json
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const pattern = (length, a, b) => Uint8Array.from({ length }, (_, j) => (j * a + b) & 0xff);

const cases = [];
for (let n = 0; n < 4; n++) {
  const seed = n === 0 ? new Uint8Array(64) : pattern(64, 13 + 2 * n, 29 * n);
  const message = n === 0 ? new Uint8Array(32) : pattern(32, 7 + 4 * n, 101 * n);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, message);
  const opened = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(opened) !== hex(sharedSecret)) throw new Error('decapsulation mismatch');
  // Implicit rejection: a changed ciphertext yields J(z || c'), not an error.
  const tampered = Uint8Array.from(cipherText);
  tampered[(n * 271) % tampered.length] ^= 1 << (n % 8);
  const rejected = ml_kem768.decapsulate(tampered, secretKey);
  cases.push({
    name: `case-${n}`,
    seed: hex(seed),
    encapsulation_key: hex(publicKey),
    decapsulation_key: hex(secretKey),
    message: hex(message),
    ciphertext: hex(cipherText),
    shared_secret: hex(sharedSecret),
    tampered_ciphertext: hex(tampered),
    rejection_shared_secret: hex(rejected),
  });
}
console.log(JSON.stringify({ generator: '@noble/post-quantum ml_kem768', cases }, null, 1));
