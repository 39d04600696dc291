// Stands in for the client of one scenario while a test drives tarnwick
// itself (in the chat, for instance): writes the scenario server's URL (the
// last argument) to the file TW_CONFORMANCE_URL_FILE names, then waits until
// the file TW_CONFORMANCE_DONE_FILE names exists, and exits, which ends the
// scenario and has the suite write its checks.

import { existsSync, renameSync, watch, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const urlFile = process.env.TW_CONFORMANCE_URL_FILE;
const doneFile = process.env.TW_CONFORMANCE_DONE_FILE;
if (!urlFile || !doneFile) {
  process.stderr.write("TW_CONFORMANCE_URL_FILE and TW_CONFORMANCE_DONE_FILE must be set\n");
  process.exit(2);
}
// Written whole: a reader never sees half a URL.
writeFileSync(`${urlFile}.tmp`, process.argv[process.argv.length - 1]);
renameSync(`${urlFile}.tmp`, urlFile);
if (!existsSync(doneFile)) {
  await new Promise((resolve) => {
    const watcher = watch(dirname(doneFile), () => {
      if (existsSync(doneFile)) {
        watcher.close();
        resolve();
      }
    });
    // The file may have appeared before the watch began.
    if (existsSync(doneFile)) {
      watcher.close();
      resolve();
    }
  });
}
