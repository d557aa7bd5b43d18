// Behind the login: the settings editor, the certificates, the password change and the restart.
//
// The login is a session cookie that only the service can read. The page remembers (for this
// tab) when the login last served a request and asks for the login again before the service
// would have ended the session, and after the service was away (its sessions end with it): a
// request without a valid session would make the browser ask for a password on its own.

import { api, NoAnswer } from './api.js';
import { el, formatTime } from './dom.js';
import { checkSettingsText } from './status.js';

const LOGIN_KEY = 'vantrel.loginUsedAt';
// The service ends a session after 30 minutes without use.
const SESSION_IDLE_MS = 25 * 60 * 1000;

function say(element, text, kind = '') {
    element.textContent = text;
    element.className = `message ${kind}`.trim();
}

export class AdminView {
    constructor() {
        this.loginForm = document.getElementById('login-form');
        this.loginUser = document.getElementById('login-user');
        this.loginPassword = document.getElementById('login-password');
        this.loginMessage = document.getElementById('login-message');
        this.admin = document.getElementById('admin');
        this.settingsText = document.getElementById('settings-text');
        this.settingsMessage = document.getElementById('settings-message');
        this.passwordForm = document.getElementById('password-form');
        this.passwordMessage = document.getElementById('password-message');
        this.restartMessage = document.getElementById('restart-message');
        this.restartDialog = document.getElementById('restart-dialog');
        this.certificateLists = document.getElementById('certificate-lists');
        this.certificatesMessage = document.getElementById('certificates-message');
        this.logoutButton = document.getElementById('logout');
        this.logoutButton.addEventListener('click', () => this.logout());
        document
            .getElementById('certificates-reload')
            .addEventListener('click', () => this.loadCertificates());
        this.dirty = false;
        this.loaded = false;

        this.loginForm.addEventListener('submit', (e) => {
            e.preventDefault();
            this.login();
        });
        this.settingsText.addEventListener('input', () => {
            this.dirty = true;
        });
        document.getElementById('settings-save').addEventListener('click', () => this.save());
        document.getElementById('settings-check').addEventListener('click', () => this.check());
        document.getElementById('settings-reload').addEventListener('click', () => this.load());
        this.passwordForm.addEventListener('submit', (e) => {
            e.preventDefault();
            this.changePassword();
        });
        document.getElementById('restart').addEventListener('click', () => {
            say(this.restartMessage, '');
            this.restartDialog.returnValue = '';
            this.restartDialog.showModal();
        });
        this.restartDialog.addEventListener('close', () => {
            if (this.restartDialog.returnValue === 'restart') {
                this.restart();
            }
        });
    }

    loggedIn() {
        const usedAt = Number(sessionStorage.getItem(LOGIN_KEY));
        return usedAt > 0 && Date.now() - usedAt < SESSION_IDLE_MS;
    }

    markUsed() {
        sessionStorage.setItem(LOGIN_KEY, String(Date.now()));
        this.logoutButton.hidden = false;
    }

    // The service was away or restarted: its sessions are gone.
    forgetLogin() {
        sessionStorage.removeItem(LOGIN_KEY);
        this.logoutButton.hidden = true;
    }

    // Shows the logout button while this tab has a login.
    showSessionState() {
        this.logoutButton.hidden = !this.loggedIn();
    }

    // Ends the session at the service (which also drops its cookie), then shows the login.
    async logout() {
        let ended = true;
        try {
            const answer = await api.logout();
            ended = answer.ok;
        } catch (error) {
            if (!(error instanceof NoAnswer)) {
                throw error;
            }
            ended = false;
        }
        this.forgetLogin();
        this.settingsText.value = '';
        this.loaded = false;
        this.dirty = false;
        if (ended) {
            this.showLogin('You have logged out.', 'ok');
        } else {
            this.showLogin('The service did not confirm the logout; the login ends after 30 minutes without use.');
        }
        if (location.hash !== '#settings') {
            location.hash = '#settings';
        }
    }

    show() {
        if (this.loggedIn()) {
            this.showAdmin();
            if (!this.loaded || !this.dirty) {
                this.load();
            }
        } else {
            this.showLogin('');
        }
    }

    showLogin(reason, kind = 'error') {
        this.admin.hidden = true;
        this.loginForm.hidden = false;
        say(this.loginMessage, reason, reason ? kind : '');
    }

    showAdmin() {
        this.loginForm.hidden = true;
        this.admin.hidden = false;
    }

    // A protected request: null (and the login shown) when there is no login or it has ended.
    async protectedRequest(send, messageElement) {
        if (!this.loggedIn()) {
            this.forgetLogin();
            this.showLogin('Please log in again.');
            return null;
        }
        let answer;
        try {
            answer = await send();
        } catch (error) {
            if (error instanceof NoAnswer) {
                say(messageElement, 'The service does not answer; nothing was changed.', 'error');
                return null;
            }
            throw error;
        }
        if (answer.status === 401 && answer.text !== 'Invalid password') {
            this.forgetLogin();
            this.showLogin('Your login has ended. Please log in again.');
            return null;
        }
        this.markUsed();
        return answer;
    }

    async login() {
        say(this.loginMessage, 'Logging in…');
        let answer;
        try {
            answer = await api.login(this.loginUser.value, this.loginPassword.value);
        } catch {
            say(this.loginMessage, 'The service does not answer.', 'error');
            return;
        }
        this.loginPassword.value = '';
        if (answer.status === 401) {
            say(this.loginMessage, 'Wrong user name or password.', 'error');
            this.loginPassword.focus();
            return;
        }
        if (!answer.ok) {
            say(this.loginMessage, `The login failed (${answer.status}): ${answer.text}`, 'error');
            return;
        }
        this.markUsed();
        say(this.loginMessage, '');
        this.showAdmin();
        if (!this.loaded || !this.dirty) {
            this.load();
        }
    }

    async load() {
        say(this.settingsMessage, 'Loading…');
        const answer = await this.protectedRequest(() => api.getSettings(), this.settingsMessage);
        if (!answer) {
            return;
        }
        if (!answer.ok) {
            say(this.settingsMessage, `The settings could not be read (${answer.status}).`, 'error');
            return;
        }
        this.settingsText.value = answer.text;
        this.dirty = false;
        this.loaded = true;
        say(this.settingsMessage, `Loaded at ${formatTime(Date.now())}.`);
        await this.loadCertificates();
    }

    async loadCertificates() {
        const answer = await this.protectedRequest(
            () => api.certificates(),
            this.certificatesMessage,
        );
        if (!answer) {
            return;
        }
        if (!answer.ok) {
            say(this.certificatesMessage, `The certificates could not be read (${answer.status}).`, 'error');
            return;
        }
        let lists;
        try {
            lists = JSON.parse(answer.text);
        } catch {
            say(this.certificatesMessage, 'The service sent no certificate list.', 'error');
            return;
        }
        const sections = [
            ['own', 'Own (sent to every OPC server)', null],
            ['trusted', 'Trusted servers', 'reject'],
            ['rejected', 'Refused servers', 'trust'],
        ];
        this.certificateLists.replaceChildren(
            ...sections.map(([key, title, action]) => this.certificateTable(lists[key] ?? [], title, action)),
        );
        say(this.certificatesMessage, `Loaded at ${formatTime(Date.now())}.`);
    }

    certificateTable(certificates, title, action) {
        const rows = certificates.map((certificate) => {
            const button =
                action === null
                    ? null
                    : el('button', {
                          type: 'button',
                          class: action === 'trust' ? 'primary' : 'danger',
                          'data-thumbprint': certificate.thumbprint,
                          text: action === 'trust' ? 'Trust' : 'Reject',
                      });
            button?.addEventListener('click', () => this.moveCertificate(action, certificate.thumbprint));
            return el(
                'tr',
                {},
                el('td', { text: certificate.subject }),
                el('td', { class: 'mono', text: certificate.thumbprint }),
                el('td', { text: `${certificate.notBefore} – ${certificate.notAfter}` }),
                el('td', {}, button),
            );
        });
        return el(
            'table',
            { class: 'certificates', 'data-list': title },
            el('caption', { text: `${title}: ${certificates.length}` }),
            el(
                'thead',
                {},
                el('tr', {}, ...['Subject', 'Thumbprint (SHA-1)', 'Valid', ''].map((h) => el('th', { text: h }))),
            ),
            el('tbody', {}, ...rows),
        );
    }

    async moveCertificate(action, thumbprint) {
        say(this.certificatesMessage, action === 'trust' ? 'Trusting…' : 'Rejecting…');
        const answer = await this.protectedRequest(
            () => (action === 'trust' ? api.trustCertificate(thumbprint) : api.rejectCertificate(thumbprint)),
            this.certificatesMessage,
        );
        if (!answer) {
            return;
        }
        if (!answer.ok) {
            say(this.certificatesMessage, `Not changed (${answer.status}): ${answer.text}`, 'error');
            return;
        }
        await this.loadCertificates();
        say(
            this.certificatesMessage,
            action === 'trust'
                ? 'Trusted. The source connects at its next attempt (within a few seconds).'
                : 'Rejected. Sources no longer accept this server.',
            'ok',
        );
    }

    check() {
        const checked = checkSettingsText(this.settingsText.value);
        if (checked.ok) {
            say(this.settingsMessage, 'The settings are valid JSON.', 'ok');
        } else {
            say(this.settingsMessage, `${checked.message} Nothing was sent.`, 'error');
        }
        return checked.ok;
    }

    async save() {
        const text = this.settingsText.value;
        const checked = checkSettingsText(text);
        if (!checked.ok) {
            say(this.settingsMessage, `${checked.message} Nothing was saved.`, 'error');
            this.settingsText.focus();
            return;
        }
        say(this.settingsMessage, 'Saving…');
        const answer = await this.protectedRequest(() => api.setSettings(text), this.settingsMessage);
        if (!answer) {
            return;
        }
        if (!answer.ok) {
            say(
                this.settingsMessage,
                `The service refused the settings (${answer.status}: ${answer.text}); nothing was saved.`,
                'error',
            );
            return;
        }
        this.dirty = false;
        await this.load();
        say(
            this.settingsMessage,
            `Saved at ${formatTime(Date.now())}. The service uses them from its next start.`,
            'ok',
        );
    }

    async changePassword() {
        const oldPassword = document.getElementById('password-old');
        const newPassword = document.getElementById('password-new');
        const repeat = document.getElementById('password-repeat');
        if (newPassword.value !== repeat.value) {
            say(this.passwordMessage, 'The two new passwords differ.', 'error');
            return;
        }
        if (newPassword.value === '') {
            say(this.passwordMessage, 'The new password must not be empty.', 'error');
            return;
        }
        say(this.passwordMessage, 'Changing…');
        const answer = await this.protectedRequest(
            () => api.changePassword(oldPassword.value, newPassword.value),
            this.passwordMessage,
        );
        if (!answer) {
            return;
        }
        if (answer.status === 401) {
            say(this.passwordMessage, 'The current password is wrong; nothing was changed.', 'error');
            return;
        }
        if (!answer.ok) {
            say(this.passwordMessage, `Not changed (${answer.status}): ${answer.text}`, 'error');
            return;
        }
        this.passwordForm.reset();
        say(this.passwordMessage, 'Password changed. Other logins have ended.', 'ok');
    }

    async restart() {
        say(this.restartMessage, 'Asking the service to restart…');
        const answer = await this.protectedRequest(() => api.restart(), this.restartMessage);
        if (!answer) {
            return;
        }
        if (!answer.ok) {
            say(this.restartMessage, `The service refused (${answer.status}): ${answer.text}`, 'error');
            return;
        }
        this.forgetLogin();
        say(
            this.restartMessage,
            'The service stops in a moment and its supervisor starts it again; log in again then.',
            'ok',
        );
    }
}
