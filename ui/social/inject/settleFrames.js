// Runs in a publication window: resolves after two animation frames, or the limit, whichever comes first.
function settleFrames(limitMs) {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve(true);
    };
    setTimeout(finish, limitMs);
    requestAnimationFrame(() => requestAnimationFrame(finish));
  });
}
