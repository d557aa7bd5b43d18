// Requests to the service's API on the origin the page came from. Every request ends after a
// time limit, so a service that hangs is reported like one that is away.

// Long enough for a status document whose commands have to run first.
const TIME_LIMIT_MS = 8000;

// The service did not answer (no connection, or no answer within the time limit).
export class NoAnswer extends Error {
    constructor(path, cause) {
        super(`No answer from the service for ${path}`);
        this.name = 'NoAnswer';
        this.cause = cause;
    }
}

// An answer: its status, whether it is a success, and its text.
async function request(
    path,
    { method = 'GET', json, text, redirect = 'follow', timeLimitMs = TIME_LIMIT_MS } = {},
) {
    // Every body is JSON: the service takes changes with a JSON body only.
    const body = json === undefined ? text : JSON.stringify(json);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeLimitMs);
    try {
        const response = await fetch(path, {
            method,
            body,
            headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
            credentials: 'same-origin',
            cache: 'no-store',
            signal: controller.signal,
            redirect,
        });
        const answer = await response.text();
        return { status: response.status, ok: response.ok, text: answer };
    } catch (error) {
        throw new NoAnswer(path, error);
    } finally {
        clearTimeout(timer);
    }
}

export const api = {
    status: (name) => request(`/api/status/${encodeURIComponent(name)}`),
    samples: () => request('/api/getSamplesContent'),
    // A service without this route redirects to "/"; that is not followed.
    sources: () => request('/api/sources', { redirect: 'manual' }),
    // A service without this route redirects to "/"; that is not followed.
    metrics: () => request('/metrics', { redirect: 'manual' }),
    version: () => request('/api/version'),
    serviceLog: (count) => request(`/api/logs/getServiceLog?count=${count}`),
    login: (username, password) =>
        request('/api/login', { method: 'POST', json: { username, password } }),
    logout: () => request('/api/logout', { method: 'POST', json: {} }),
    getSettings: () => request('/api/getSettings'),
    // Sent as the user wrote it (checked to be a JSON object first), so numbers keep their form.
    setSettings: (text) => request('/api/setSettings', { method: 'POST', text }),
    changePassword: (oldPassword, newPassword) =>
        request('/api/password', { method: 'POST', json: { oldPassword, newPassword } }),
    restart: () => request('/api/restartApp', { method: 'POST', json: {} }),
    certificates: () => request('/api/certificates'),
    trustCertificate: (thumbprint) =>
        request('/api/certificates/trust', { method: 'POST', json: { thumbprint } }),
    rejectCertificate: (thumbprint) =>
        request('/api/certificates/reject', { method: 'POST', json: { thumbprint } }),
};
