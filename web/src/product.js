// The interface names the same product and version as the shell's configuration. The version is
// put in by the build (web/vite.config.js); the tests that run without Vite set it themselves.
export const productName = 'Medlune Zadovi';
export const version = __MEDLUNE_VERSION__;
