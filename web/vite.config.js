import { defineConfig } from 'vite';

// The shell serves the entry page with CR LF line ends; Vite writes what it parsed, so the line
// ends are set on the emitted page, after Vite has injected the bundle's tags.
function crlfEntryPage() {
  return {
    name: 'medlune-crlf-entry-page',
    enforce: 'post',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === 'asset' && file.fileName.endsWith('.html')) {
          file.source = String(file.source).replace(/\r?\n/g, '\r\n');
        }
      }
    },
  };
}

// The version is the shell's, from project(VERSION) in its CMakeLists.txt: the shell's build
// passes it in MEDLUNE_VERSION, and the bundle carries it as the constant __MEDLUNE_VERSION__.
const version = process.env.MEDLUNE_VERSION;
if (!version) {
  throw new Error('MEDLUNE_VERSION is not set: the interface is built by the shell\'s CMake build');
}

export default defineConfig({
  plugins: [crlfEntryPage()],
  define: { __MEDLUNE_VERSION__: JSON.stringify(version) },
  build: {
    // The output folder is given on the command line by the shell's build (its own build folder).
    emptyOutDir: true,
  },
});
