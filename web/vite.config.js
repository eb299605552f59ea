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

export default defineConfig({
  plugins: [crlfEntryPage()],
  build: {
    // The output folder is given on the command line by the shell's build (its own build folder).
    emptyOutDir: true,
  },
});
