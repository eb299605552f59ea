import * as bridge from '../shellBridge.js';

// A further workstation reaches the server on the main PC only once the system trusts that
// server's certificate: the user picks the file that the main PC exported, and the shell adds it
// to the trusted roots.

export const CERTIFICATE_DIALOG = Object.freeze({
  title: 'Zertifikat auswählen',
  filters: [{ name: 'Zertifikat', extensions: ['pem', 'crt', 'cer', 'der'] }],
});

export const CERTIFICATE_TRUSTED =
  'Das Zertifikat wurde eingetragen. Sie können sich jetzt mit dem Server verbinden.';

const TRUST_COMMAND = 'trust_imported_certificate';

// The shell answers failures with a text meant for the user; anything else that went wrong on
// the way (no shell around the page, for instance) arrives as an Error.
function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// Answers { outcome: 'cancelled' } when the user closes the dialog without a file,
// { outcome: 'trusted', text } when the shell has entered the certificate, and
// { outcome: 'failed', text } with the shell's failure text, unchanged, otherwise.
export async function importUndVertrauen(shell = bridge) {
  try {
    const path = await shell.pickFile(CERTIFICATE_DIALOG);
    if (path === null || path === undefined) return { outcome: 'cancelled' };
    await shell.invokeCommand(TRUST_COMMAND, { path });
    return { outcome: 'trusted', text: CERTIFICATE_TRUSTED };
  } catch (failure) {
    return { outcome: 'failed', text: failureText(failure) };
  }
}
