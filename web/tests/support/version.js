// The version that the shell's build puts into the bundle (web/vite.config.js). These tests run
// the sources without Vite, so they give it a value of their own, one no release ever has.
export const TEST_VERSION = '9.8.7-test';
globalThis.__MEDLUNE_VERSION__ = TEST_VERSION;
