// The access-log (compliance) entry as the service reads it: known keys in a
// fixed order, empty values left out except the three times.
const KEYS = [
  ['job_name', 'string'], ['job_id', 'string'], ['status', 'string'],
  ['src_server_type', 'string'], ['src_name', 'string'], ['connection_socks_server', 'string'],
  ['dest_name', 'string'], ['site_id', 'number'], ['src_id', 'number'], ['dest_id', 'number'],
  ['dest_charge', 'boolean'], ['src_charge', 'boolean'], ['run_context', 'string'],
  ['source_path', 'string'], ['destination_path', 'string'], ['path', 'string'],
  ['client_ip', 'string'], ['bytes_submitted', 'integer'], ['total_bytes_read', 'integer'],
  ['src_connection_info', 'object'], ['dest_connection_info', 'object'],
  ['error_type', 'string'], ['error_message', 'string'], ['error_operation', 'string'],
  ['duration_ms', 'integer'], ['started_at', 'time'], ['finished_at', 'time'], ['@timestamp', 'time']
]
const ORDER = new Map(KEYS.map(([k], i) => [k, i]))
const TYPES = new Map(KEYS)
const TIME_RE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/

function checkValue (key, type, v) {
  switch (type) {
    case 'string':
      if (typeof v !== 'string') return 'must be a string'
      if (v === '') return 'is empty and must be left out'
      return null
    case 'number':
      if (typeof v !== 'number') return 'must be a number'
      if (v === 0) return 'is zero and must be left out'
      return null
    case 'integer':
      if (!Number.isInteger(v)) return 'must be an integer'
      if (v === 0) return 'is zero and must be left out'
      return null
    case 'boolean':
      if (typeof v !== 'boolean') return 'must be a boolean'
      if (!v) return 'is false and must be left out'
      return null
    case 'object':
      if (v === null || typeof v !== 'object' || Array.isArray(v)) return 'must be an object'
      if (Object.keys(v).length === 0) return 'is empty and must be left out'
      return null
    case 'time':
      if (typeof v !== 'string' || !TIME_RE.test(v) || Number.isNaN(Date.parse(v))) return 'must be an RFC 3339 time'
      if (/\.\d*0(Z|[+-])/.test(v)) return 'has trailing zeros in its fraction'
      return null
  }
  return `has unknown type ${type}`
}

// Returns the problems of one parsed entry (empty when it is sound).
export function checkEntry (entry) {
  if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) return ['entry is not a JSON object']
  const problems = []
  let last = -1
  for (const [key, value] of Object.entries(entry)) {
    const type = TYPES.get(key)
    if (!type) { problems.push(`unknown key ${key}`); continue }
    const pos = ORDER.get(key)
    if (pos < last) problems.push(`key ${key} is out of order`)
    last = Math.max(last, pos)
    const p = checkValue(key, type, value)
    if (p) problems.push(`${key} ${p}`)
  }
  for (const key of ['started_at', 'finished_at', '@timestamp']) {
    if (!(key in entry)) problems.push(`${key} is missing`)
  }
  return problems
}

// NDJSON body -> {entries, problems}; every line must end with a line feed.
export function parseBatch (text) {
  const problems = []
  const entries = []
  if (text.length > 0 && !text.endsWith('\n')) problems.push('last line does not end with a line feed')
  const lines = text.split('\n')
  if (lines[lines.length - 1] === '') lines.pop()
  lines.forEach((line, i) => {
    let entry
    try {
      entry = JSON.parse(line)
    } catch (err) {
      problems.push(`line ${i + 1}: not JSON (${err.message})`)
      return
    }
    for (const p of checkEntry(entry)) problems.push(`line ${i + 1}: ${p}`)
    entries.push(entry)
  })
  if (lines.length === 0) problems.push('empty batch')
  return { entries, problems }
}
