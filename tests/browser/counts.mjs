// A test reporter that writes a run's counts as JSON ({"passed", "failed", "skipped"}) for the
// summary of a whole test run, beside the TAP reporter that prints the tests themselves. Under CI
// (the variable CI set) a skipped test counts as failed: what it needed is missing here.
export default async function* counts(source) {
  const counts = { passed: 0, failed: 0, skipped: 0 };
  for await (const event of source) {
    if (event.type !== "test:pass" && event.type !== "test:fail") continue;
    const { data } = event;
    // describe() blocks and the files themselves are not tests.
    if (data.details?.type === "suite" || data.file === undefined || data.name === data.file) continue;
    if (event.type === "test:fail") counts.failed++;
    else if (data.skip !== undefined || data.todo !== undefined) counts[process.env.CI ? "failed" : "skipped"]++;
    else counts.passed++;
  }
  yield JSON.stringify(counts) + "\n";
}
