// The interface names the same product and version as the shell's configuration.
export const productName = 'Medlune Zadovi';
export { version } from '../package.json';
