// A libp2p 3.x stream seen as a Node Duplex, so Node's own http module can
// run over it (server.emit('connection', duplex) or createConnection).
import { Duplex } from 'node:stream'

export function streamToDuplex (stream, { remoteAddress = '' } = {}) {
  let ended = false
  const duplex = new Duplex({
    allowHalfOpen: true,
    read () { stream.resume() },
    write (chunk, _enc, cb) {
      try {
        if (stream.send(chunk)) cb()
        else stream.onDrain().then(() => cb(), cb)
      } catch (err) { cb(err) }
    },
    final (cb) { stream.close().then(() => cb(), cb) },
    destroy (err, cb) {
      if (stream.status === 'open' || stream.status === 'closing') {
        if (err) stream.abort(err)
        else stream.close().catch(() => {})
      }
      cb(err)
    }
  })
  const end = () => { if (!ended) { ended = true; duplex.push(null) } }
  stream.addEventListener('message', (evt) => {
    const data = evt.data
    const buf = data instanceof Uint8Array ? data : data.subarray()
    if (!duplex.push(Buffer.from(buf.buffer, buf.byteOffset, buf.byteLength))) stream.pause()
  })
  stream.addEventListener('end', end)
  stream.addEventListener('close', (evt) => {
    if (evt.error) duplex.destroy(evt.error)
    else end()
  })
  // Node's http server pokes at these socket methods.
  duplex.setTimeout = () => duplex
  duplex.setNoDelay = () => duplex
  duplex.setKeepAlive = () => duplex
  duplex.remoteAddress = remoteAddress
  return duplex
}
