// The interface names the same product and version as the shell's configuration.
import manifest from '../package.json' with { type: 'json' };

export const productName = 'Medlune Zadovi';
export const { version } = manifest;
