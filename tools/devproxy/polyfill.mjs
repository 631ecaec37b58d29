// Node 20 lacks Promise.withResolvers, which js-libp2p 3.x uses; this file is
// loaded with `node --import ./polyfill.mjs` before anything else.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
